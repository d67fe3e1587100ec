// The CUDA runtime binding (driver/sys/binding.h): the table of
// runtime.def, opened on first use from the "cudart" candidate names
// (loader.h). The wrappers call straight through and meter nothing.
#pragma once

#include "gantry/src/runtime/sys/types.h"

namespace gantry::runtime::sys {

#define ZOR_BINDING_TABLE "gantry/src/runtime/sys/runtime.def"
#define ZOR_CUDART(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_declarations.inc"
#undef ZOR_CUDART

}  // namespace gantry::runtime::sys
