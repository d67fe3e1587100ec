#include "gantry/src/runtime/sys/mod.h"

#include "gantry/src/driver/sys/loader.h"

namespace gantry::runtime::sys {
namespace {

driver::sys::LibSlot<Lib> g_slot;

Lib load() { return from_library(driver::sys::open_library({"cudart"})); }

}  // namespace

Lib from_library(void* handle) {
  Lib lib;
  lib.handle = handle;
#define ZOR_CUDART(ret, name, params, args) \
  lib.name = reinterpret_cast<decltype(lib.name)>(driver::sys::resolve_symbol(handle, #name));
#include "gantry/src/runtime/sys/runtime.def"
#undef ZOR_CUDART
  return lib;
}

const Lib& culib() { return g_slot.get(load); }

bool is_loaded() { return g_slot.loaded(); }

#define ZOR_CUDART(ret, name, params, args) \
  ret name params { return culib().name args; }
#include "gantry/src/runtime/sys/runtime.def"
#undef ZOR_CUDART

}  // namespace gantry::runtime::sys
