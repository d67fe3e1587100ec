// The cuBLAS binding: its table of entry points, loading, and the metered
// call-through wrappers.
//
// `Lib` holds one function pointer per entry point of cublas.def (505: the
// base entry points and their "_64" twins), named exactly like NVIDIA's
// symbols, and the handle of the opened library. culib() opens and resolves
// the library on first use (see driver/sys/loader.h) and returns the
// process-wide table, which is never released.
//
// Every wrapper (gantry::cublas::sys::cublasSgemm_v2, ...) is metered: it
// adds its charge to __gantry_fuel_used (5, or m*n*k*5 for cublasSgemm_v2),
// xors its own signature constant into __gantry_runtime_signature, then
// makes sure the table is loaded and tail-calls the entry point, returning
// its status unchanged. The charge is made before the library is loaded, so
// a call that fails, or whose library is missing, has been charged.
// Thread-safety: all of it is safe from any thread.
#pragma once

#include "gantry/src/cublas/sys/types.h"

namespace gantry::cublas::sys {

struct Lib {
  void* handle = nullptr;
#define ZOR_CUBLAS(ret, name, params, args) ret(*name) params = nullptr;
#include "gantry/src/cublas/sys/expand.def"
};

// Builds the table from an opened library; panics "Expected symbol in
// library" if any entry point is missing.
Lib from_library(void* handle);

// The process-wide table, loaded on first use from the "cublas" candidates.
const Lib& culib();

// True once culib() has loaded the table in this process.
bool is_loaded();

#define ZOR_CUBLAS(ret, name, params, args) ret name params;
#include "gantry/src/cublas/sys/expand.def"

}  // namespace gantry::cublas::sys
