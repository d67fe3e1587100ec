// The CUDA runtime binding: its table of entry points, loading, and the
// call-through wrappers.
//
// `Lib` holds one function pointer per entry point of runtime.def, named exactly
// like NVIDIA's symbols, and the handle of the opened library. culib() opens
// the library on first use from the "cudart" candidate names (see
// driver/sys/loader.h), resolves every entry point, and returns the
// process-wide table, which is never released. A missing library or entry
// point is a panic. The wrappers make sure the table is loaded and call the
// entry point, returning its raw status unchanged; they meter nothing.
// Thread-safety: all of it is safe from any thread.
#pragma once

#include "gantry/src/runtime/sys/types.h"

namespace gantry::runtime::sys {

struct Lib {
  void* handle = nullptr;
#define ZOR_CUDART(ret, name, params, args) ret(*name) params = nullptr;
#include "gantry/src/runtime/sys/runtime.def"
#undef ZOR_CUDART
};

// Builds the table from an opened library; panics "Expected symbol in
// library" if any entry point is missing.
Lib from_library(void* handle);

// The process-wide table, loaded on first use.
const Lib& culib();

// True once culib() has loaded the table in this process.
bool is_loaded();

#define ZOR_CUDART(ret, name, params, args) ret name params;
#include "gantry/src/runtime/sys/runtime.def"
#undef ZOR_CUDART

}  // namespace gantry::runtime::sys
