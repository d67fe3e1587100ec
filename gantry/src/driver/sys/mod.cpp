/*
 * Expands the CUDA driver's entry-point table into its loading code, with the macros defined
 * beforehand choosing table, library names and call-through style.
 */
#include "gantry/src/driver/sys/mod.h"

#include "gantry/src/driver/sys/binding.h"

namespace gantry::driver::sys {

#define ZOR_BINDING_TABLE "driver_abi/driver.def"
#define ZOR_BINDING_BASE_NAMES "cuda", "nvcuda"
#define ZOR_BINDING_PASS_THROUGH
#define ZOR_CU(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_definitions.inc"
#undef ZOR_CU

}  // namespace gantry::driver::sys
