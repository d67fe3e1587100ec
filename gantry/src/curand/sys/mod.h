// The cuRAND binding (driver/sys/binding.h): the table of curand.def,
// opened on first use from the "curand" candidate names (loader.h). The
// wrappers call straight through and meter nothing.
#pragma once

#include "gantry/src/curand/sys/types.h"

namespace gantry::curand::sys {

#define ZOR_BINDING_TABLE "gantry/src/curand/sys/curand.def"
#define ZOR_CURAND(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_declarations.inc"
#undef ZOR_CURAND

}  // namespace gantry::curand::sys
