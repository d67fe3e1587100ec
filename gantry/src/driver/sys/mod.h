// The CUDA driver binding (driver/sys/binding.h): the table of driver.def,
// opened on first use from the "cuda" candidate names and then the "nvcuda"
// ones (loader.h). The wrappers (gantry::driver::sys::cuInit, ...) call
// straight through, inline, and meter nothing.
#pragma once

#include "driver_abi/types.h"

namespace gantry::driver::sys {

#define ZOR_BINDING_TABLE "driver_abi/driver.def"
#define ZOR_BINDING_PASS_THROUGH
#define ZOR_CU(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_declarations.inc"
#undef ZOR_CU

}  // namespace gantry::driver::sys
