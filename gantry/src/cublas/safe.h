// CudaBlas: a cuBLAS handle bound to a CudaStream.
//
// Invariants: a live CudaBlas holds a handle made by cublasCreate_v2 and
// bound to its stream's handle; the handle is null once released or moved
// from. Every call goes through the metered wrappers, so creating charges
// twice (handle creation, stream binding), a stream or pointer-mode change
// once, and releasing once when a handle is held.
// Thread-safety: one owner at a time; the handle is not guarded.
// Lifetime: owns its stream reference and its handle. Releasing destroys
// the handle; a failure there is a panic, so the destructor may throw (also
// out of the Result that made it). A failure while another panic unwinds
// aborts the process.
#pragma once

#include <utility>

#include "gantry/src/cublas/result.h"
#include "gantry/src/cublas/sys/types.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"

namespace gantry {

class CudaBlas {
 public:
  // Binds the stream's context to this thread (a binding failure is parked
  // in the context, not returned), creates a handle and sets its stream.
  static Result<CudaBlas, CublasError> create(Arc<CudaStream> stream);

  CudaBlas(const CudaBlas&) = delete;
  CudaBlas& operator=(const CudaBlas&) = delete;
  CudaBlas(CudaBlas&& o) noexcept
      : stream_(std::move(o.stream_)), handle_(std::exchange(o.handle_, nullptr)) {}
  CudaBlas& operator=(CudaBlas&& o) noexcept(false);
  ~CudaBlas() noexcept(false) { release(); }

  // Stores `stream` in place of the current one (releasing the old
  // reference), then points the handle at it. The new stream stays stored
  // even when the call fails.
  Result<void, CublasError> set_stream(Arc<CudaStream> stream);
  Result<void, CublasError> set_pointer_mode(cublas::sys::cublasPointerMode_t mode);
  Result<cublas::sys::cublasPointerMode_t, CublasError> get_pointer_mode() const;

  cublas::sys::cublasHandle_t handle() const { return handle_; }
  const Arc<CudaStream>& stream() const { return stream_; }

 private:
  CudaBlas(Arc<CudaStream> stream, cublas::sys::cublasHandle_t handle)
      : stream_(std::move(stream)), handle_(handle) {}
  // Destroys the handle if one is held (panics on failure), then drops the
  // stream reference.
  void release();

  Arc<CudaStream> stream_;
  cublas::sys::cublasHandle_t handle_ = nullptr;
};

}  // namespace gantry
