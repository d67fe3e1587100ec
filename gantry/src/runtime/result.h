// The CUDA runtime result layer and RuntimeError.
//
// Thin operations over the runtime's version, device, function, occupancy,
// stream, event, memory and external-memory calls. Each makes sure the
// runtime table is loaded, calls one entry point with the caller's
// arguments, and returns the values the call wrote for status 0 or a
// RuntimeError holding the status. Nothing here is metered.
// Thread-safety: as the runtime's; RuntimeError is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "gantry/src/library_error.h"
#include "support/result.h"
#include "gantry/src/runtime/sys/types.h"

namespace gantry {

// One nonzero CUDA runtime status (library_error.h).
class RuntimeError : public LibraryError<RuntimeError> {
 public:
  using LibraryError::LibraryError;
  uint32_t status() const noexcept { return code(); }
  static constexpr uint32_t kUnknownStatus = 999;  // cudaErrorUnknown

  // The runtime's name of the status (cudaGetErrorName).
  std::string error_name() const;
  // The runtime's description of the status (cudaGetErrorString).
  std::string error_string() const;

  // RuntimeError(NAME, "description"); Display is the same text.
  std::string debug() const;
};

}  // namespace gantry

namespace gantry::runtime::result {

using sys::cudaEvent_t;
using sys::cudaExternalMemory_t;
using sys::cudaStream_t;

Result<void, RuntimeError> check(sys::cudaError_t status);

Result<int, RuntimeError> driver_version();
Result<int, RuntimeError> runtime_version();

namespace device {
Result<int, RuntimeError> get_count();
Result<int, RuntimeError> get();
Result<void, RuntimeError> set(int device);
Result<int, RuntimeError> get_attribute(sys::cudaDeviceAttr attr, int device);
Result<void, RuntimeError> synchronize();
Result<void, RuntimeError> reset();
}  // namespace device

namespace function {
Result<void, RuntimeError> set_attribute(const void* func, sys::cudaFuncAttribute attr, int value);
Result<void, RuntimeError> set_cache_config(const void* func, sys::cudaFuncCache config);
}  // namespace function

namespace occupancy {
Result<int, RuntimeError> max_active_blocks_per_multiprocessor(const void* func, int block_size,
                                                               size_t dynamic_smem);
Result<int, RuntimeError> max_active_blocks_per_multiprocessor_with_flags(const void* func, int block_size,
                                                                          size_t dynamic_smem, unsigned flags);
Result<size_t, RuntimeError> available_dynamic_smem_per_block(const void* func, int num_blocks, int block_size);
}  // namespace occupancy

namespace stream {
Result<cudaStream_t, RuntimeError> create();
Result<cudaStream_t, RuntimeError> create_with_flags(unsigned flags);
Result<void, RuntimeError> destroy(cudaStream_t stream);
Result<void, RuntimeError> synchronize(cudaStream_t stream);
// Success when all work on the stream is done; cudaErrorNotReady otherwise.
Result<void, RuntimeError> query(cudaStream_t stream);
Result<void, RuntimeError> wait_event(cudaStream_t stream, cudaEvent_t event, unsigned flags);
}  // namespace stream

namespace event {
Result<cudaEvent_t, RuntimeError> create();
Result<cudaEvent_t, RuntimeError> create_with_flags(unsigned flags);
Result<void, RuntimeError> record(cudaEvent_t event, cudaStream_t stream);
Result<void, RuntimeError> query(cudaEvent_t event);
Result<void, RuntimeError> synchronize(cudaEvent_t event);
Result<void, RuntimeError> destroy(cudaEvent_t event);
// Milliseconds between two recorded events.
Result<float, RuntimeError> elapsed(cudaEvent_t start, cudaEvent_t end);
}  // namespace event

namespace memory {
Result<void*, RuntimeError> malloc(size_t bytes);
Result<void, RuntimeError> free(void* ptr);
Result<void*, RuntimeError> malloc_async(size_t bytes, cudaStream_t stream);
Result<void, RuntimeError> free_async(void* ptr, cudaStream_t stream);
Result<void*, RuntimeError> malloc_host(size_t bytes);
Result<void, RuntimeError> free_host(void* ptr);
Result<void*, RuntimeError> malloc_managed(size_t bytes, unsigned flags);
// Free and total bytes of the current device.
Result<std::pair<size_t, size_t>, RuntimeError> get_info();
Result<void, RuntimeError> memcpy(void* dst, const void* src, size_t bytes, sys::cudaMemcpyKind kind);
Result<void, RuntimeError> memcpy_async(void* dst, const void* src, size_t bytes, sys::cudaMemcpyKind kind,
                                        cudaStream_t stream);
Result<void, RuntimeError> memset(void* ptr, int value, size_t bytes);
Result<void, RuntimeError> memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream);
}  // namespace memory

namespace external_memory {
Result<cudaExternalMemory_t, RuntimeError> import(const sys::cudaExternalMemoryHandleDesc* desc);
Result<void*, RuntimeError> get_mapped_buffer(cudaExternalMemory_t mem, const sys::cudaExternalMemoryBufferDesc* desc);
Result<void, RuntimeError> destroy(cudaExternalMemory_t mem);
}  // namespace external_memory

}  // namespace gantry::runtime::result
