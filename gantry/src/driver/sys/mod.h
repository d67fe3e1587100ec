// The CUDA driver binding: its table of entry points, loading, and the
// call-through wrappers.
//
// `Lib` holds one function pointer per entry point of driver.def, named
// exactly like the driver's symbols (versioned names included), and the
// handle of the opened library. culib() opens the driver on first use,
// trying the "cuda" candidate names and then the "nvcuda" ones (see
// loader.h), resolves every entry point, and returns the process-wide table,
// which is never released. A missing driver or entry point is a panic.
//
// The wrappers (gantry::driver::sys::cuInit, ...) make sure the table is
// loaded and call the entry point, returning the raw status unchanged; they
// meter nothing. Thread-safety: all of it is safe from any thread.
#pragma once

#include "gantry/src/driver/sys/types.h"

namespace gantry::driver::sys {

struct Lib {
  void* handle = nullptr;
#define ZOR_CU(ret, name, params, args) ret(*name) params = nullptr;
#include "gantry/src/driver/sys/driver.def"
#undef ZOR_CU
};

// Builds the table from an opened library; panics "Expected symbol in
// library" if any entry point is missing.
Lib from_library(void* handle);

// The process-wide table, loaded on first use.
const Lib& culib();

// True once culib() has loaded the table in this process.
bool is_loaded();

#define ZOR_CU(ret, name, params, args) ret name params;
#include "gantry/src/driver/sys/driver.def"
#undef ZOR_CU

}  // namespace gantry::driver::sys
