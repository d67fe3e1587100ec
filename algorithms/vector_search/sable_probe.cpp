#include "algorithms/vector_search/sable_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "metering/runtime/metering.h"
#include "plugin/src/algorithm.h"
#include "plugin/src/error_object.h"
#include "support/panic.h"

namespace zor::algorithm {

abi::ErrorObject* solve_challenge(const abi::Challenge* /*challenge*/, void* /*save_object*/,
                                  const abi::SaveSolutionOps* /*save_ops*/,
                                  const HyperparameterMap* /*hyperparameters*/,
                                  gantry::Arc<gantry::CudaModule> module_param,
                                  gantry::Arc<gantry::CudaStream> stream_param, const void* /*prop*/) {
  // Owned here so that they are released inside this function, stream
  // first, also when building the error panics.
  gantry::Arc<gantry::CudaModule> module = std::move(module_param);
  gantry::Arc<gantry::CudaStream> stream = std::move(stream_param);

  abi::ErrorObject* error = plugin::make_static_error(algorithms::kRetiredMessage);
  stream.reset();
  module.reset();
  __commit_tls();
  return error;
}

void help() {
  const std::string_view text = algorithms::kHelpText;
  // The text ends in a line feed, so it is flushed at once, as a
  // line-buffered stream would; a failed write is a panic.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    panic(std::string("failed printing to stdout: ") + std::strerror(err));
  }
  __commit_tls();
}

}  // namespace zor::algorithm
