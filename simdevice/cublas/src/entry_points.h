// The simulated cuBLAS's implementations of cuBLAS entry points.
//
// Every entry point of the cuBLAS table (gantry/src/cublas/sys/expand.def,
// the base names and their "_64" twins) is declared here, in namespace
// impl, as a weak function. The source files define the ones this library
// implements, always with a qualified name (`cublasStatus_t
// impl::cublasSgemm_v2(...)`), so that a definition whose signature strays
// from the table fails to compile. An entry point that no file defines
// stays a null weak symbol, and its exported function answers
// CUBLAS_STATUS_NOT_SUPPORTED (exports.cpp).
#pragma once

#include "gantry/src/cublas/sys/types.h"

namespace simcublas::impl {
using namespace gantry::cublas::sys;
#define ZOR_CUBLAS(ret, name, params, args) __attribute__((weak)) ret name params;
#include "gantry/src/cublas/sys/expand.def"
#undef ZOR_CUBLAS
}  // namespace simcublas::impl
