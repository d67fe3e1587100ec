// The plug-in's two exported functions: the whole boundary between the host
// and the algorithm.
//
// entry_point reads the hyperparameter text into a HyperparameterMap, runs
// the algorithm and returns its result, null or an error object the host
// now owns. It is the only catch point for panics in the plug-in: a panic
// raised while reading the hyperparameters or anywhere under the algorithm
// becomes the error "Panic occurred calling solve_challenge". Whatever the
// outcome, the text buffer is released exactly once (never for capacity 0),
// and module and stream each lose exactly one counted reference.
//
// help writes the algorithm's help text; a panic under it aborts.
//
// Both commit the calling thread's pending metering before they return.
// Thread-safety: no state of their own; any thread may call either.
#pragma once

#include <string_view>

#include "plugin/include/zor/abi.h"

extern "C" {

__attribute__((visibility("default"))) zor::abi::ErrorObject* entry_point(
    const zor::abi::Challenge* challenge, void* save_object, const zor::abi::SaveSolutionOps* save_ops,
    zor::abi::HyperparameterText* hyperparameters, zor::abi::ModuleBlock* module,
    zor::abi::StreamBlock* stream, const void* prop);

__attribute__((visibility("default"))) void help() noexcept;

}  // extern "C"

namespace zor::plugin {

inline constexpr std::string_view kPanicErrorMessage = "Panic occurred calling solve_challenge";

}  // namespace zor::plugin
