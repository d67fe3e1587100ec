// Compiles this project's CUDA runtime declarations beside NVIDIA's header and fails
// the build if any entry point's signature does not match (see
// driver/sys/abi_match.h for what "matches" means). Built only where
// NVIDIA's headers are installed; nothing from it is linked into the layer.
#include <cuda_runtime_api.h>

#include "gantry/src/driver/sys/abi_match.h"
#include "gantry/src/runtime/sys/mod.h"

#define ZOR_CUDART(ret, name, params, args)                                                         \
  static_assert(gantry::abi::kFnMatches<decltype(&::name), decltype(&gantry::runtime::sys::name)>, \
                "signature differs from NVIDIA's: " #name);
#include "gantry/src/runtime/sys/runtime.def"
#undef ZOR_CUDART
