// The simulated device's implementations of driver entry points.
//
// Every entry point of driver.def is declared here, in namespace impl, as a
// weak function. The source files define the ones the device implements
// (always with a qualified name, `CUresult impl::cuInit(...)`, so that a
// definition whose signature strays from the table fails to compile). An
// entry point that no file defines stays a null weak symbol, and the
// exported wrapper answers it with CUDA_ERROR_NOT_SUPPORTED.
#pragma once

#include "driver_abi/types.h"

namespace simdevice::impl {
#define ZOR_CU(ret, name, params, args) __attribute__((weak)) ret name params;
#include "driver_abi/driver.def"
#undef ZOR_CU
}  // namespace simdevice::impl
