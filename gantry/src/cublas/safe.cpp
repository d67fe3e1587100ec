#include "gantry/src/cublas/safe.h"

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/driver/safe/core.h"
#include "support/panic.h"

namespace gantry {

Result<CudaBlas, CublasError> CudaBlas::create(Arc<CudaStream> stream) {
  // Creation goes on whatever the binding finds; its error waits in the
  // context for the next checking operation.
  const CudaContext& ctx = *stream->context;
  if (auto bound = ctx.bind_to_thread(); !bound) ctx.park_error(bound);

  auto handle = cublas::result::create_handle();
  if (!handle) return Err(handle.error());
  // A failure here leaves the new handle alive: the charges of creation are
  // fixed at the two calls made so far.
  if (auto r = cublas::result::set_stream(handle.value(), stream->stream_handle); !r) return Err(r.error());
  return CudaBlas(std::move(stream), handle.value());
}

CudaBlas& CudaBlas::operator=(CudaBlas&& o) noexcept(false) {
  if (this != &o) {
    release();
    stream_ = std::move(o.stream_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Result<void, CublasError> CudaBlas::set_stream(Arc<CudaStream> stream) {
  stream_ = std::move(stream);
  return cublas::result::set_stream(handle_, stream_->stream_handle);
}

Result<void, CublasError> CudaBlas::set_pointer_mode(cublas::sys::cublasPointerMode_t mode) {
  return cublas::result::check(cublas::sys::cublasSetPointerMode_v2(handle_, mode));
}

Result<cublas::sys::cublasPointerMode_t, CublasError> CudaBlas::get_pointer_mode() const {
  cublas::sys::cublasPointerMode_t mode = 0;
  if (auto r = cublas::result::check(cublas::sys::cublasGetPointerMode_v2(handle_, &mode)); !r) {
    return Err(r.error());
  }
  return mode;
}

void CudaBlas::release() {
  cublas::sys::cublasHandle_t handle = std::exchange(handle_, nullptr);
  if (handle != nullptr) {
    if (auto r = cublas::result::destroy_handle(handle); !r) zor::panic_unexpected_error_in_cleanup(r.error().debug());
  }
  stream_ = Arc<CudaStream>();
}

}  // namespace gantry
