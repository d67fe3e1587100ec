// A test algorithm that breaks the release rule on purpose: it leaks one
// extra counted reference to what the hyperparameter "keep" names ("module",
// "stream" or "both"; nothing without it), as an algorithm that stores a
// copy past its return would, and otherwise returns success.
#include <cstdio>
#include <string>
#include <utility>

#include "plugin/src/algorithm.h"

namespace zor::algorithm {

abi::ErrorObject* solve_challenge(const abi::Challenge* /*challenge*/, void* /*save_object*/,
                                  const abi::SaveSolutionOps* /*save_ops*/,
                                  const HyperparameterMap* hyperparameters,
                                  gantry::Arc<gantry::CudaModule> module_param,
                                  gantry::Arc<gantry::CudaStream> stream_param, const void* /*prop*/) {
  gantry::Arc<gantry::CudaModule> module = std::move(module_param);
  gantry::Arc<gantry::CudaStream> stream = std::move(stream_param);
  std::string keep;
  if (hyperparameters != nullptr && hyperparameters->count("keep") != 0) {
    keep = hyperparameters->at("keep").get<std::string>();
  }
  // into_raw gives the clone's reference up without releasing it.
  if (keep == "module" || keep == "both") (void)module.clone().into_raw();
  if (keep == "stream" || keep == "both") (void)stream.clone().into_raw();
  return nullptr;
}

void help() { std::fputs("forgetful algorithm\n", stdout); }

}  // namespace zor::algorithm
