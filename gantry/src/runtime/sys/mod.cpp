/*
 * Defines the runtime binding: it sets the table, base names, hook and entry macros, then includes
 * the shared definitions that read them.
 */
#include "gantry/src/runtime/sys/mod.h"

#include "gantry/src/driver/sys/binding.h"

namespace gantry::runtime::sys {

#define ZOR_BINDING_TABLE "gantry/src/runtime/sys/runtime.def"
#define ZOR_BINDING_BASE_NAMES "cudart"
#define ZOR_BINDING_HOOK ::gantry::driver::sys::PassThrough
#define ZOR_CUDART(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_definitions.inc"
#undef ZOR_CUDART

}  // namespace gantry::runtime::sys
