/*
 * Defines the cuBLASLt binding by expanding its entry table through the shared binding
 * definitions, which rely on the macros set just before the include.
 */
#include "gantry/src/cublaslt/sys/mod.h"

#include "gantry/src/driver/sys/binding.h"

namespace gantry::cublaslt::sys {

#define ZOR_BINDING_TABLE "gantry/src/cublaslt/sys/cublaslt.def"
#define ZOR_BINDING_BASE_NAMES "cublasLt"
#define ZOR_BINDING_HOOK ::gantry::driver::sys::PassThrough
#define ZOR_CUBLASLT(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_definitions.inc"
#undef ZOR_CUBLASLT

}  // namespace gantry::cublaslt::sys
