/*
 * Sets up the NVRTC binding through macros that parameterise the shared binding_definitions.inc,
 * so they must be defined before it is included.
 */
#include "gantry/src/nvrtc/sys/mod.h"

#include "gantry/src/driver/sys/binding.h"

namespace gantry::nvrtc::sys {

#define ZOR_BINDING_TABLE "gantry/src/nvrtc/sys/nvrtc.def"
#define ZOR_BINDING_BASE_NAMES "nvrtc"
#define ZOR_BINDING_HOOK ::gantry::driver::sys::PassThrough
#define ZOR_NVRTC(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_definitions.inc"
#undef ZOR_NVRTC

}  // namespace gantry::nvrtc::sys
