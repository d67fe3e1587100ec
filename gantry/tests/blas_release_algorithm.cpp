// A test algorithm that keeps a cuBLAS handle in the Result that made it
// until it leaves, so that the handle's release runs as solve_challenge
// returns, or, with the hyperparameter key "panic", while a panic raised
// with the handle alive unwinds. It returns success otherwise, and the
// error "no cuBLAS handle" when the handle cannot be made.
#include <utility>

#include "gantry/src/cublas/safe.h"
#include "plugin/src/algorithm.h"
#include "plugin/src/error_object.h"
#include "support/panic.h"

namespace zor::algorithm {

abi::ErrorObject* solve_challenge(const abi::Challenge* /*challenge*/, void* /*save_object*/,
                                  const abi::SaveSolutionOps* /*save_ops*/,
                                  const HyperparameterMap* hyperparameters,
                                  gantry::Arc<gantry::CudaModule> module_param,
                                  gantry::Arc<gantry::CudaStream> stream_param, const void* /*prop*/) {
  gantry::Arc<gantry::CudaModule> module = std::move(module_param);
  gantry::Arc<gantry::CudaStream> stream = std::move(stream_param);

  auto blas = gantry::CudaBlas::create(stream.clone());
  if (!blas.ok()) return plugin::make_static_error("no cuBLAS handle");
  if (hyperparameters != nullptr && hyperparameters->count("panic") != 0) {
    panic("panic requested by the hyperparameters");
  }
  return nullptr;
}

void help() {}

}  // namespace zor::algorithm
