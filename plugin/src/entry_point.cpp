#include "plugin/src/entry_point.h"

#include <cxxabi.h>

#include <optional>
#include <string_view>
#include <utility>

#include "metering/runtime/metering.h"
#include "plugin/src/algorithm.h"
#include "plugin/src/error_object.h"
#include "plugin/src/hyperparameters.h"
#include "support/panic.h"

namespace zor::plugin {
namespace {

// Where a hyperparameter text that is no JSON object is reported.
constexpr SourceLocation kHyperparameterPanicLocation{"zor-binary/src/entry_point", 45, 102};

// The hyperparameter text buffer, owned from entry until it is released:
// once, with the size it was allocated with, and never when it holds no
// block (capacity 0).
class TextBuffer {
 public:
  explicit TextBuffer(const abi::HyperparameterText& text) : data_(text.data), capacity_(text.capacity) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { release(); }

  void release() {
    if (capacity_ != 0) host_dealloc(std::exchange(data_, nullptr), std::exchange(capacity_, 0), 1);
  }

 private:
  uint8_t* data_;
  uint64_t capacity_;
};

// Steps 1 to 5 of a call; any panic leaves through here with every local
// owner (text, map, stream, module) released on the way.
abi::ErrorObject* run_algorithm(const abi::Challenge* challenge, void* save_object,
                                const abi::SaveSolutionOps* save_ops,
                                abi::HyperparameterText* hyperparameters, abi::ModuleBlock* module_block,
                                abi::StreamBlock* stream_block, const void* prop) {
  // Declared module first, so that a panic before the hand-over releases
  // the stream, then the module, as the algorithm does.
  auto module = gantry::Arc<gantry::CudaModule>::adopt(module_block);
  auto stream = gantry::Arc<gantry::CudaStream>::adopt(stream_block);

  std::optional<HyperparameterMap> map;
  if (hyperparameters->capacity != abi::kNoHyperparameters) {
    TextBuffer buffer(*hyperparameters);
    // A text of capacity 0 holds no block and its pointer is not to be
    // dereferenced; its length is 0 as well.
    const std::string_view text = hyperparameters->length == 0
                                      ? std::string_view()
                                      : std::string_view(reinterpret_cast<const char*>(hyperparameters->data),
                                                         hyperparameters->length);
    auto parsed = parse_hyperparameters(text);
    if (!parsed.ok()) panic_unexpected_error(debug_form(parsed.error()), kHyperparameterPanicLocation);
    map.emplace(std::move(parsed).value());
    buffer.release();
  }

  abi::ErrorObject* result = algorithm::solve_challenge(challenge, save_object, save_ops,
                                                        map ? &*map : nullptr, std::move(module),
                                                        std::move(stream), prop);
  map.reset();
  __commit_tls();
  return result;
}

}  // namespace
}  // namespace zor::plugin

extern "C" zor::abi::ErrorObject* entry_point(const zor::abi::Challenge* challenge, void* save_object,
                                              const zor::abi::SaveSolutionOps* save_ops,
                                              zor::abi::HyperparameterText* hyperparameters,
                                              zor::abi::ModuleBlock* module, zor::abi::StreamBlock* stream,
                                              const void* prop) {
  // No exception crosses into the host's C frames: a panic, and any other
  // exception that reaches here (one thrown by the host's callback, say),
  // becomes the panic error. Thread cancellation is not an error and keeps
  // unwinding.
  try {
    return zor::plugin::run_algorithm(challenge, save_object, save_ops, hyperparameters, module, stream, prop);
  } catch (const zor::Panic&) {
    // The payload is discarded unread when the handler ends.
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  zor::abi::ErrorObject* error = zor::plugin::make_static_error(zor::plugin::kPanicErrorMessage);
  __commit_tls();
  return error;
}

extern "C" void help() noexcept {
  zor::algorithm::help();
  __commit_tls();
}
