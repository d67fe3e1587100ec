#include "gantry/src/driver/sys/mod.h"

#include "gantry/src/driver/sys/loader.h"

namespace gantry::driver::sys {
namespace {

LibSlot<Lib> g_slot;

Lib load() { return from_library(open_library({"cuda", "nvcuda"})); }

}  // namespace

Lib from_library(void* handle) {
  Lib lib;
  lib.handle = handle;
#define ZOR_CU(ret, name, params, args) \
  lib.name = reinterpret_cast<decltype(lib.name)>(resolve_symbol(handle, #name));
#include "gantry/src/driver/sys/driver.def"
#undef ZOR_CU
  return lib;
}

const Lib& culib() { return g_slot.get(load); }

bool is_loaded() { return g_slot.loaded(); }

#define ZOR_CU(ret, name, params, args) \
  ret name params { return culib().name args; }
#include "gantry/src/driver/sys/driver.def"
#undef ZOR_CU

}  // namespace gantry::driver::sys
