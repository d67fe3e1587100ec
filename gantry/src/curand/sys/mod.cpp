/*
 * Expands the rows of curand.def into the definitions behind the cuRAND wrappers. The macros must
 * be defined before the include that reads them.
 */
#include "gantry/src/curand/sys/mod.h"

#include "gantry/src/driver/sys/binding.h"

namespace gantry::curand::sys {

#define ZOR_BINDING_TABLE "gantry/src/curand/sys/curand.def"
#define ZOR_BINDING_BASE_NAMES "curand"
#define ZOR_BINDING_HOOK ::gantry::driver::sys::PassThrough
#define ZOR_CURAND(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_definitions.inc"
#undef ZOR_CURAND

}  // namespace gantry::curand::sys
