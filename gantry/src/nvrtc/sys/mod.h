// The NVRTC binding (driver/sys/binding.h): the table of nvrtc.def, opened
// on first use from the "nvrtc" candidate names (loader.h). The wrappers
// call straight through and meter nothing.
#pragma once

#include "gantry/src/nvrtc/sys/types.h"

namespace gantry::nvrtc::sys {

#define ZOR_BINDING_TABLE "gantry/src/nvrtc/sys/nvrtc.def"
#define ZOR_NVRTC(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_declarations.inc"
#undef ZOR_NVRTC

}  // namespace gantry::nvrtc::sys
