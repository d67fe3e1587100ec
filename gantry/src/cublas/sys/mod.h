// The cuBLAS binding (driver/sys/binding.h): the table of cublas.def (505
// entry points: the base entry points and their "_64" twins, see
// expand.def), opened on first use from the "cublas" candidate names
// (loader.h).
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

#define ZOR_BINDING_TABLE "gantry/src/cublas/sys/expand.def"
#define ZOR_CUBLAS(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_declarations.inc"
#undef ZOR_CUBLAS

}  // namespace gantry::cublas::sys
