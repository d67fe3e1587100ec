// The interface every algorithm of the plug-in implements.
//
// entry_point calls solve_challenge once per challenge and help when the
// host asks for the help text. An algorithm is one source set built with
// zor_add_algorithm(); it defines both functions below.
//
// Ownership on entry to solve_challenge: `challenge`, the callback
// (`save_object`, `save_ops`), `hyperparameters` and `prop` are borrowed for
// the call; one counted reference each to `module` and `stream` passes to the
// algorithm, which must release both before it returns, the stream first,
// then the module (also on the way out of a panic). Move both into locals
// declared module first, then stream: their destructors then run in that
// order on every path. Parameters of class type are destroyed by the caller
// under the C++ ABI, so releasing through the parameters themselves would
// happen only after the algorithm has returned. zor run fails a plug-in
// that keeps a reference past its return (docs/algorithms.md).
//
// Thread-safety: entry_point may be called on any thread, concurrently.
#pragma once

#include "gantry/src/driver/safe/layout.h"
#include "support/shared.h"
#include "plugin/include/zor/abi.h"
#include "plugin/src/hyperparameters.h"

namespace zor::algorithm {

// Solves `challenge`, handing solutions to the host through `save_ops->call`.
// `hyperparameters` is null when the host gave none. Returns null on
// success or an error object (plugin/src/error_object.h) that the host owns.
abi::ErrorObject* solve_challenge(const abi::Challenge* challenge, void* save_object,
                                  const abi::SaveSolutionOps* save_ops,
                                  const HyperparameterMap* hyperparameters,
                                  gantry::Arc<gantry::CudaModule> module,
                                  gantry::Arc<gantry::CudaStream> stream, const void* prop);

// Writes the algorithm's help text to standard output.
void help();

}  // namespace zor::algorithm
