#include "host/src/calls.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>

#include "host/src/error_text.h"
#include "host/src/hyperparameters.h"

namespace zor::host {

namespace {

// The solution callback handed to the plug-in: it counts the solutions it
// is given. The host keeps the object; drop does nothing.
struct SolutionSink {
  std::atomic<uint64_t> saved{0};
};

abi::ErrorObject* save_solution(void* object, const void* /*solution*/) {
  static_cast<SolutionSink*>(object)->saved.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

constexpr abi::SaveSolutionOps kSaveSolutionOps = {
    [](void*) {}, sizeof(SolutionSink), alignof(SolutionSink), save_solution};

OwnedError call_once(Plugin& plugin, CallResources& resources, SolutionSink& sink,
                     abi::HyperparameterText* text) {
  abi::ModuleBlock* module = resources.new_module_reference();
  abi::StreamBlock* stream = resources.new_stream_reference();
  return OwnedError(plugin.entry_point()(resources.challenge(), &sink, &kSaveSolutionOps, text,
                                         module, stream, resources.device_properties()));
}

}  // namespace

void run_rounds(Plugin& plugin, CallResources& resources, const CallOptions& options,
                const std::function<void(const RoundRecord&)>& on_round) {
  const int64_t budget = options.fuel_budget.value_or(plugin.read_counters().fuel_remaining);
  const uint32_t threads = options.threads == 0 ? 1 : options.threads;
  for (uint32_t round = 1; round <= options.rounds; ++round) {
    SolutionSink sink;
    // Every call gets its own text record: the plug-in frees the buffer.
    std::vector<abi::HyperparameterText> texts;
    texts.reserve(threads);
    for (uint32_t i = 0; i < threads; ++i) texts.push_back(make_hyperparameter_record(options.hyperparameters));
    std::vector<OwnedError> errors(threads);

    plugin.set_fuel_remaining(budget);
    if (options.reset_counters) {
      plugin.reset_memory_counters();
      plugin.reset_gpu_counters();
    }
    std::exception_ptr escaped;
    if (threads == 1) {
      try {
        errors[0] = call_once(plugin, resources, sink, &texts[0]);
      } catch (...) {
        escaped = std::current_exception();
      }
    } else {
      // All calls start together so that they really overlap.
      std::latch start(threads);
      std::mutex escaped_lock;
      std::vector<std::thread> workers;
      workers.reserve(threads);
      for (uint32_t i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
          start.arrive_and_wait();
          try {
            errors[i] = call_once(plugin, resources, sink, &texts[i]);
          } catch (...) {
            std::lock_guard<std::mutex> lock(escaped_lock);
            if (!escaped) escaped = std::current_exception();
          }
        });
      }
      for (auto& w : workers) w.join();
    }
    if (escaped) {
      // The other calls' errors are released on the way out; they run
      // metered code too.
      plugin.set_fuel_remaining(INT64_MAX);
      std::rethrow_exception(escaped);
    }

    RoundRecord record;
    record.round = round;
    record.fuel_budget = budget;
    record.counters = plugin.read_counters();
    // Formatting and releasing the errors runs the plug-in's metered code
    // too; the call's figures are taken, so lift the budget first, or a
    // call that used its budget to the last unit would be stopped here.
    plugin.set_fuel_remaining(INT64_MAX);
    record.solutions_saved = sink.saved.load(std::memory_order_relaxed);
    record.module_references = resources.module_strong_count();
    record.stream_references = resources.stream_strong_count();
    for (auto& e : errors) {
      record.errors.push_back(e ? std::optional<std::string>(error_display_text(*e.get())) : std::nullopt);
      e.reset();
    }
    on_round(record);
  }
}

}  // namespace zor::host
