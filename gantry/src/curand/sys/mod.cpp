#include "gantry/src/curand/sys/mod.h"

#include "gantry/src/driver/sys/loader.h"

namespace gantry::curand::sys {
namespace {

driver::sys::LibSlot<Lib> g_slot;

Lib load() { return from_library(driver::sys::open_library({"curand"})); }

}  // namespace

Lib from_library(void* handle) {
  Lib lib;
  lib.handle = handle;
#define ZOR_CURAND(ret, name, params, args) \
  lib.name = reinterpret_cast<decltype(lib.name)>(driver::sys::resolve_symbol(handle, #name));
#include "gantry/src/curand/sys/curand.def"
#undef ZOR_CURAND
  return lib;
}

const Lib& culib() { return g_slot.get(load); }

bool is_loaded() { return g_slot.loaded(); }

#define ZOR_CURAND(ret, name, params, args) \
  ret name params { return culib().name args; }
#include "gantry/src/curand/sys/curand.def"
#undef ZOR_CURAND

}  // namespace gantry::curand::sys
