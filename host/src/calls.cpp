#include "host/src/calls.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>

#include "host/src/hyperparameters.h"
#include "plugin/src/error_object.h"

namespace zor::host {

namespace {

// The solution callback handed to the plug-in: it keeps a copy of the last
// solution it is given and counts them. The host keeps the object; drop
// does nothing. Calls may come from several threads at once.
class SolutionSink {
 public:
  abi::ErrorObject* take(const void* solution) {
    if (solution == nullptr) {
      // Built with the host's own operations, so the plug-in can return it
      // to the host or release it itself.
      return plugin::make_message_error("save_solution: the solution is a null pointer");
    }
    const auto& given = *static_cast<const vector_search::Solution*>(solution);
    vector_search::Solution copy{std::vector<uint64_t>(given.indexes.begin(), given.indexes.end())};
    std::lock_guard<std::mutex> lock(lock_);
    last_ = std::move(copy);
    ++saved_;
    return nullptr;
  }
  uint64_t saved() const {
    std::lock_guard<std::mutex> lock(lock_);
    return saved_;
  }
  std::optional<vector_search::Solution> take_last() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::move(last_);
  }

 private:
  mutable std::mutex lock_;
  std::optional<vector_search::Solution> last_;
  uint64_t saved_ = 0;
};

abi::ErrorObject* save_solution_call(void* sink, const void* solution) {
  return static_cast<SolutionSink*>(sink)->take(solution);
}

constexpr abi::SaveSolutionOps kSaveSolutionOps = {
    [](void*) {}, sizeof(SolutionSink), alignof(SolutionSink), save_solution_call};

struct CallResult {
  plugin::OwnedError error;
  double seconds = 0;
};

CallResult call_once(Plugin& plugin, CallResources& resources, SolutionSink& sink, abi::HyperparameterText* text) {
  abi::ModuleBlock* module = resources.new_module_reference();
  abi::StreamBlock* stream = resources.new_stream_reference();
  const auto start = std::chrono::steady_clock::now();
  abi::ErrorObject* error = plugin.entry_point()(resources.challenge(), &sink, &kSaveSolutionOps, text, module,
                                                 stream, resources.device_properties());
  const auto end = std::chrono::steady_clock::now();
  return {plugin::OwnedError(error), std::chrono::duration<double>(end - start).count()};
}

// What a plug-in did wrong with the references it was handed, or an empty
// text: once the calls have returned, the module and the stream must be
// back at the host's own counts (`own_*`), every reference handed over
// released exactly once.
std::string reference_mismatch(uint64_t own_module, uint64_t module, uint64_t own_stream, uint64_t stream) {
  auto count = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " reference" : " references"); };
  std::string kept;
  std::string over;
  auto note = [&](uint64_t own, uint64_t now, const char* what) {
    std::string& text = now > own ? kept : over;
    if (now == own) return;
    if (!text.empty()) text += " and ";
    text += count(now > own ? now - own : own - now) + " to the " + what;
  };
  note(own_module, module, "module");
  note(own_stream, stream, "stream");
  std::string problem;
  if (!kept.empty()) problem = "the plug-in kept " + kept + " it was given";
  if (!over.empty()) {
    problem += problem.empty() ? "the plug-in released " : "; it released ";
    problem += over + " more than it was given";
  }
  if (!problem.empty()) {
    problem += " (solve_challenge releases the module and the stream it is handed before it returns)";
  }
  return problem;
}

}  // namespace

gantry::Result<void, std::string> run_rounds(
    Plugin& plugin, CallResources& resources, const CallOptions& options,
    const std::function<void(const RoundRecord&, const std::optional<std::string>&)>& on_round,
    const PhaseSink& enter) {
  const int64_t budget = options.fuel_budget.value_or(plugin.read_counters().fuel_remaining);
  const uint32_t threads = options.threads == 0 ? 1 : options.threads;
  for (uint32_t round = 1; round <= options.rounds; ++round) {
    SolutionSink sink;
    // Every call gets its own text record: the plug-in frees the buffer.
    std::vector<abi::HyperparameterText> texts;
    texts.reserve(threads);
    for (uint32_t i = 0; i < threads; ++i) texts.push_back(make_hyperparameter_record(options.hyperparameters));
    std::vector<CallResult> results(threads);

    plugin.set_fuel_remaining(budget);
    if (options.reset_counters) {
      plugin.reset_memory_counters();
      plugin.reset_gpu_counters();
      plugin.reset_signature();
    }
    if (auto ready = resources.begin_round(options.reset_counters); !ready) {
      for (auto& t : texts) discard_hyperparameter_record(t);
      return gantry::Err{ready.error()};
    }
    if (enter) enter(RunPhase::kCalling, round);
    // The host's own references, before the calls are handed theirs.
    const uint64_t own_module_references = resources.module_strong_count();
    const uint64_t own_stream_references = resources.stream_strong_count();
    std::exception_ptr escaped;
    if (threads == 1) {
      try {
        results[0] = call_once(plugin, resources, sink, &texts[0]);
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
            results[i] = call_once(plugin, resources, sink, &texts[i]);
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
    record.solutions_saved = sink.saved();
    record.module_references = resources.module_strong_count();
    record.stream_references = resources.stream_strong_count();
    for (auto& r : results) {
      record.errors.push_back(r.error ? std::optional<std::string>(r.error.display()) : std::nullopt);
      record.call_seconds.push_back(r.seconds);
      r.error.reset();
    }
    RoundEnd end = resources.end_round(sink.take_last());
    record.score = end.score;
    record.evaluation_error = std::move(end.evaluation_error);
    record.module_fuel_total = end.module_fuel_total;
    on_round(record, end.solution_text);
    // A plug-in that keeps a reference past its return (a copy in a
    // static, a leak) would use the stream or module after the host is
    // done with them; one that releases too many frees them under the host.
    const std::string mismatch = reference_mismatch(own_module_references, record.module_references,
                                                    own_stream_references, record.stream_references);
    if (!mismatch.empty()) return gantry::Err{mismatch};
  }
  return {};
}

}  // namespace zor::host
