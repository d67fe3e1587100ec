// A test algorithm that reports what entry_point handed it.
//
// It writes what it received to the file named by ZOR_TEST_RECORD_FILE:
// "none" when there is no map, else "map" and one "key=value" line per entry
// in iteration order. A map with the key "panic" makes it panic after it
// has taken over the module and stream; the key "throw" makes it throw an
// exception that is no panic. Otherwise it returns success.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "metering/runtime/metering.h"
#include "plugin/src/algorithm.h"
#include "support/panic.h"

namespace zor::algorithm {

abi::ErrorObject* solve_challenge(const abi::Challenge* /*challenge*/, void* /*save_object*/,
                                  const abi::SaveSolutionOps* /*save_ops*/,
                                  const HyperparameterMap* hyperparameters,
                                  gantry::Arc<gantry::CudaModule> module_param,
                                  gantry::Arc<gantry::CudaStream> stream_param, const void* /*prop*/) {
  gantry::Arc<gantry::CudaModule> module = std::move(module_param);
  gantry::Arc<gantry::CudaStream> stream = std::move(stream_param);

  std::string record = "none";
  if (hyperparameters != nullptr) {
    record = "map\n";
    for (const auto& [key, value] : *hyperparameters) record += key + "=" + value.dump() + "\n";
  }
  if (const char* path = std::getenv("ZOR_TEST_RECORD_FILE")) {
    if (std::FILE* f = std::fopen(path, "wb")) {
      std::fwrite(record.data(), 1, record.size(), f);
      std::fclose(f);
    }
  }
  if (hyperparameters != nullptr && hyperparameters->count("panic") != 0) {
    panic("panic requested by the hyperparameters");
  }
  if (hyperparameters != nullptr && hyperparameters->count("throw") != 0) {
    throw std::runtime_error("an exception that is no panic");
  }
  stream.reset();
  module.reset();
  __commit_tls();
  return nullptr;
}

void help() { std::fputs("recording algorithm\n", stdout); }

}  // namespace zor::algorithm
