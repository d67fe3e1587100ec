// Creating and destroying handles, and their settings: stream, pointer
// mode, math mode.
#include "simdevice/cublas/src/handle.h"

#include <mutex>
#include <new>
#include <unordered_set>

#include "simdevice/cublas/src/blas_threads.h"
#include "simdevice/cublas/src/entry_points.h"
#include "simdevice/cublas/src/queue.h"

// The handle type of the cuBLAS API, opaque to callers.
struct gantry::cublas::sys::cublasContext {
  simcublas::Settings settings;
};

namespace simcublas {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<cublasHandle_t> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: calls may come during exit
  return *r;
}

// Runs f(settings&) on a live handle under the registry's lock.
template <class F>
cublasStatus_t with_handle(cublasHandle_t handle, F&& f) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (handle == nullptr || r.live.count(handle) == 0) return kStatusNotInitialized;
  return f(handle->settings);
}

bool valid_math_mode(int mode) {
  const int base = mode & ~kDisallowReducedPrecisionReduction;
  return base == kDefaultMath || base == kTensorOpMath || base == kPedanticMath || base == kTf32TensorOpMath;
}

}  // namespace

cublasStatus_t settings(cublasHandle_t handle, Settings* out) {
  return with_handle(handle, [&](Settings& s) {
    *out = s;
    return kStatusSuccess;
  });
}

cublasStatus_t impl::cublasCreate_v2(cublasHandle_t* handle) {
  if (handle == nullptr) return kStatusInvalidValue;
  // Without a driver no work could ever be queued.
  if (driver_launch_host_func() == nullptr) return kStatusNotInitialized;
  configure_blas_threads();
  auto* created = new (std::nothrow) cublasContext;
  if (created == nullptr) return kStatusAllocFailed;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.insert(created);
  *handle = created;
  return kStatusSuccess;
}

// Work already queued keeps what it needs in its own job, so destroying a
// handle never disturbs it.
cublasStatus_t impl::cublasDestroy_v2(cublasHandle_t handle) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (handle == nullptr || r.live.erase(handle) == 0) return kStatusNotInitialized;
  }
  delete handle;
  return kStatusSuccess;
}

cublasStatus_t impl::cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  return with_handle(handle, [&](Settings& s) {
    s.stream = stream;
    return kStatusSuccess;
  });
}

cublasStatus_t impl::cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream) {
  return with_handle(handle, [&](Settings& s) {
    if (stream == nullptr) return kStatusInvalidValue;
    *stream = s.stream;
    return kStatusSuccess;
  });
}

cublasStatus_t impl::cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  return with_handle(handle, [&](Settings& s) {
    if (mode != kPointerModeHost && mode != kPointerModeDevice) return kStatusInvalidValue;
    s.pointer_mode = mode;
    return kStatusSuccess;
  });
}

cublasStatus_t impl::cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  return with_handle(handle, [&](Settings& s) {
    if (mode == nullptr) return kStatusInvalidValue;
    *mode = s.pointer_mode;
    return kStatusSuccess;
  });
}

// The math mode is kept and reported; every mode computes in full single
// or double precision here, which each of them allows.
cublasStatus_t impl::cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  return with_handle(handle, [&](Settings& s) {
    if (!valid_math_mode(mode)) return kStatusInvalidValue;
    s.math_mode = mode;
    return kStatusSuccess;
  });
}

cublasStatus_t impl::cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  return with_handle(handle, [&](Settings& s) {
    if (mode == nullptr) return kStatusInvalidValue;
    *mode = s.math_mode;
    return kStatusSuccess;
  });
}

}  // namespace simcublas
