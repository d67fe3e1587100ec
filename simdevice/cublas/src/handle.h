// cuBLAS handles of the simulated cuBLAS.
//
// A handle holds the settings that its calls read: the stream its work is
// queued on (null: the default stream), the pointer mode (whether scalars
// such as alpha and beta are read from host memory when the call is made,
// or from device memory when the work runs) and the math mode. Every live
// handle is registered, so a call with a null, destroyed or made-up handle
// answers CUBLAS_STATUS_NOT_INITIALIZED instead of reading freed memory.
//
// Thread-safety: the registry is guarded by one mutex; a call copies the
// settings it needs under it (settings()), so a handle may be used from
// several threads as cuBLAS allows, each call seeing one consistent state.
#pragma once

#include "driver_abi/types.h"
#include "simdevice/cublas/src/status.h"

namespace simcublas {

struct Settings {
  CUstream stream = nullptr;
  int pointer_mode = kPointerModeHost;
  int math_mode = kDefaultMath;
};

// The settings of a live handle, or kStatusNotInitialized.
cublasStatus_t settings(cublasHandle_t handle, Settings* out);

}  // namespace simcublas
