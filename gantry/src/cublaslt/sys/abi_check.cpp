// Compiles this project's cuBLASLt declarations beside NVIDIA's header and fails
// the build if any entry point's signature does not match (see
// driver/sys/abi_match.h for what "matches" means). Built only where
// NVIDIA's headers are installed; nothing from it is linked into the layer.
#include <cublasLt.h>

#include "gantry/src/driver/sys/abi_match.h"
#include "gantry/src/cublaslt/sys/mod.h"

#define ZOR_CUBLASLT(ret, name, params, args)                                                         \
  static_assert(gantry::abi::kFnMatches<decltype(&::name), decltype(&gantry::cublaslt::sys::name)>, \
                "signature differs from NVIDIA's: " #name);
#include "gantry/src/cublaslt/sys/cublaslt.def"
#undef ZOR_CUBLASLT
