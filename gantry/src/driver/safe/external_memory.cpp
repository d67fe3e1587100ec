/*
 * Imports memory behind a POSIX descriptor as a driver object and maps byte ranges of it as device
 * buffers. Import and mapping bind the context before their driver call and return failures as
 * results. The destructors have no caller to tell, so they park theirs in the context.
 */
#include "gantry/src/driver/safe/external_memory.h"

#include <unistd.h>

#include "driver_abi/types.h"
#include "support/panic.h"

namespace gantry {

namespace res = driver::result;

Result<ExternalMemory, DriverError> import_external_memory(const Arc<CudaContext>& ctx, int fd,
                                                           uint64_t size) {
  auto bound = ctx->bind_to_thread();
  if (!bound) {
    close(fd);
    return Err(bound.error());
  }
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
  desc.type = driver::sys::CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  desc.handle.fd = fd;
  desc.size = size;
  auto imported = res::external_memory::import_external_memory(desc);
  if (!imported) {
    close(fd);  // the driver only takes the descriptor on success
    return Err(imported.error());
  }
  return ExternalMemory(ctx.clone(), imported.value(), size);
}

// A range of start 1024 and end 4096 maps 3072 bytes at offset 1024. The checks run before the
// binding, so a bad range panics whatever state the context is in.
Result<MappedBuffer, DriverError> ExternalMemory::map_range(uint64_t start, uint64_t end) const {
  if (!(start <= size_)) zor::panic("assertion failed: range.start as u64 <= self.size");
  if (!(end <= size_)) zor::panic("assertion failed: range.end as u64 <= self.size");
  if (!(start <= end)) zor::panic("assertion failed: range.start <= range.end");
  if (auto r = ctx_->bind_to_thread(); !r) return Err(r.error());
  auto ptr = res::external_memory::get_mapped_buffer(handle_, start, end - start);
  if (!ptr) return Err(ptr.error());
  return MappedBuffer(ctx_.clone(), ptr.value(), end - start);
}

ExternalMemory::~ExternalMemory() {
  // A moved-from object has a null handle and must not destroy what its successor now owns.
  if (!ctx_ || handle_ == nullptr) return;
  ctx_->bind_for_release();
  ctx_->park_error(res::external_memory::destroy_external_memory(handle_));
}

MappedBuffer::~MappedBuffer() {
  if (!ctx_ || ptr_ == 0) return;
  ctx_->bind_for_release();
  ctx_->park_error(res::memory_free(ptr_));
}

}  // namespace gantry
