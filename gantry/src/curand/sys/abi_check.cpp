// Compiles this project's cuRAND declarations beside NVIDIA's header and fails
// the build if any entry point's signature does not match (see
// driver/sys/abi_match.h for what "matches" means). Built only where
// NVIDIA's headers are installed; nothing from it is linked into the layer.
#include <curand.h>

#include "gantry/src/driver/sys/abi_match.h"
#include "gantry/src/curand/sys/mod.h"

#define ZOR_CURAND(ret, name, params, args)                                                         \
  static_assert(gantry::abi::kFnMatches<decltype(&::name), decltype(&gantry::curand::sys::name)>, \
                "signature differs from NVIDIA's: " #name);
#include "gantry/src/curand/sys/curand.def"
#undef ZOR_CURAND
