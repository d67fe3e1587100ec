// The cuBLASLt binding (driver/sys/binding.h): the table of cublaslt.def,
// opened on first use from the "cublasLt" candidate names (loader.h). The
// wrappers call straight through and meter nothing.
#pragma once

#include "gantry/src/cublaslt/sys/types.h"

namespace gantry::cublaslt::sys {

#define ZOR_BINDING_TABLE "gantry/src/cublaslt/sys/cublaslt.def"
#define ZOR_CUBLASLT(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_declarations.inc"
#undef ZOR_CUBLASLT

}  // namespace gantry::cublaslt::sys
