// The exported cuBLAS entry points: one C function per entry point of the
// cuBLAS table. Each runs its implementation, or reports
// CUBLAS_STATUS_NOT_SUPPORTED for an entry point this library does not
// implement. The four entry points that return something other than a
// status are all implemented (status.cpp), so the fallback is always a
// status.
#include <type_traits>

#include "simdevice/cublas/src/entry_points.h"
#include "simdevice/cublas/src/status.h"

using namespace gantry::cublas::sys;

namespace simcublas {
template <class R>
R not_supported() {
  if constexpr (std::is_same_v<R, cublasStatus_t>) {
    return kStatusNotSupported;
  } else if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}
}  // namespace simcublas

#define ZOR_CUBLAS(ret, name, params, args)                                                         \
  extern "C" __attribute__((visibility("default"))) ret name params {                               \
    if (&::simcublas::impl::name == nullptr) return ::simcublas::not_supported<ret>();              \
    return ::simcublas::impl::name args;                                                            \
  }
#include "gantry/src/cublas/sys/expand.def"
#undef ZOR_CUBLAS
