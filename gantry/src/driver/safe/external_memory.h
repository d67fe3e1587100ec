// Device memory imported from outside the driver (an opaque POSIX file
// descriptor), and device buffers mapped from it.
//
// ExternalMemory owns the imported object: the driver owns the descriptor
// once the import succeeded, and the object is destroyed (the error parked
// in the context) on release. A MappedBuffer owns one mapping (freed with
// cuMemFree on release) and must not outlive its ExternalMemory.
// Thread-safety: as the context's; the objects themselves are not
// synchronised. Nothing in the plug-in uses these.
#pragma once

#include <cstdint>
#include <utility>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"

namespace gantry {

class MappedBuffer {
 public:
  MappedBuffer(Arc<CudaContext> ctx, CUdeviceptr ptr, uint64_t len)
      : ctx_(std::move(ctx)), ptr_(ptr), len_(len) {}
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  MappedBuffer(MappedBuffer&& o) noexcept
      : ctx_(std::move(o.ctx_)), ptr_(std::exchange(o.ptr_, 0)), len_(std::exchange(o.len_, 0)) {}
  MappedBuffer& operator=(MappedBuffer&&) = delete;
  ~MappedBuffer();

  CUdeviceptr device_ptr() const { return ptr_; }
  uint64_t len() const { return len_; }  // bytes

 private:
  Arc<CudaContext> ctx_;
  CUdeviceptr ptr_;
  uint64_t len_;
};

class ExternalMemory {
 public:
  // Takes over an imported object of `size` bytes.
  ExternalMemory(Arc<CudaContext> ctx, CUexternalMemory handle, uint64_t size)
      : ctx_(std::move(ctx)), handle_(handle), size_(size) {}
  ExternalMemory(const ExternalMemory&) = delete;
  ExternalMemory& operator=(const ExternalMemory&) = delete;
  ExternalMemory(ExternalMemory&& o) noexcept
      : ctx_(std::move(o.ctx_)), handle_(std::exchange(o.handle_, nullptr)), size_(o.size_) {}
  ExternalMemory& operator=(ExternalMemory&&) = delete;
  ~ExternalMemory();

  uint64_t size() const { return size_; }

  // Maps the whole object.
  Result<MappedBuffer, DriverError> map_all() const { return map_range(0, size_); }
  // Maps bytes [start, end); a range outside the object is a panic.
  Result<MappedBuffer, DriverError> map_range(uint64_t start, uint64_t end) const;

 private:
  Arc<CudaContext> ctx_;
  CUexternalMemory handle_;
  uint64_t size_;
};

// Imports `size` bytes behind the opaque descriptor `fd` into `ctx`
// (checks and binds first). On failure the descriptor is closed.
Result<ExternalMemory, DriverError> import_external_memory(const Arc<CudaContext>& ctx, int fd,
                                                           uint64_t size);

}  // namespace gantry
