/*
 * Turns CUDA runtime statuses into Result values. A wrapper passes its arguments to a sys::
 * function and gives the status to check, or the status plus a filled-in local to value_or_error,
 * so a failure travels back as a RuntimeError. RuntimeError's text methods go the other way and
 * ask the runtime to describe the stored status. No state is kept here, and handles and pointers
 * come back raw, so the caller must pair each create or allocation with the matching destroy or
 * free.
 */
#include "gantry/src/runtime/result.h"

#include "gantry/src/driver/result.h"
#include "gantry/src/runtime/sys/mod.h"
#include "support/debug_quoted.h"

namespace gantry {
namespace {

// Building a std::string from a null pointer is undefined, so a null answer is replaced before the
// conversion.
std::string text_or_unknown(const char* text) { return text != nullptr ? std::string(text) : "<unknown>"; }

}  // namespace

// status() is unsigned while the runtime's cudaError_t is int, hence the cast. Each call asks the
// runtime again, as nothing is cached.
std::string RuntimeError::error_name() const {
  return text_or_unknown(runtime::sys::cudaGetErrorName(static_cast<runtime::sys::cudaError_t>(status())));
}

std::string RuntimeError::error_string() const {
  return text_or_unknown(runtime::sys::cudaGetErrorString(static_cast<runtime::sys::cudaError_t>(status())));
}

// If both lookups return null, the name part is a bare <unknown> and the description is the same
// word passed through debug_quoted.
std::string RuntimeError::debug() const {
  return "RuntimeError(" + error_name() + ", " + zor::debug_quoted(error_string()) + ")";
}

}  // namespace gantry

namespace gantry::runtime::result {
namespace {

// The call's output on success, its error otherwise.
template <class T>
Result<T, RuntimeError> value_or_error(sys::cudaError_t status, T value) {
  // On failure the value is dropped, so whatever the call left in its output never reaches the
  // caller.
  if (auto r = check(status); !r) return Err(r.error());
  return value;
}

}  // namespace

// For calls with no output, and also the test inside value_or_error, so both kinds of wrapper
// agree on what counts as failure.
Result<void, RuntimeError> check(sys::cudaError_t status) { return check_status<RuntimeError>(status); }

Result<int, RuntimeError> driver_version() {
  int v = 0;
  // The call needs its own statement. Function arguments are evaluated in no fixed order, so with
  // the call written inside value_or_error, v could be copied while still 0. The wrappers below
  // with an output follow the same pattern.
  sys::cudaError_t s = sys::cudaDriverGetVersion(&v);
  return value_or_error(s, v);
}

Result<int, RuntimeError> runtime_version() {
  int v = 0;
  sys::cudaError_t s = sys::cudaRuntimeGetVersion(&v);
  return value_or_error(s, v);
}

namespace device {
Result<int, RuntimeError> get_count() {
  int n = 0;
  // A failed call returns the error, not the initial 0, so a count of 0 is the runtime's own
  // answer.
  sys::cudaError_t s = sys::cudaGetDeviceCount(&n);
  return value_or_error(s, n);
}
Result<int, RuntimeError> get() {
  int d = 0;
  sys::cudaError_t s = sys::cudaGetDevice(&d);
  return value_or_error(s, d);
}
// The current device belongs to the calling host thread; other threads keep their own choice.
Result<void, RuntimeError> set(int device) { return check(sys::cudaSetDevice(device)); }
Result<int, RuntimeError> get_attribute(sys::cudaDeviceAttr attr, int device) {
  int v = 0;
  sys::cudaError_t s = sys::cudaDeviceGetAttribute(&v, attr, device);
  return value_or_error(s, v);
}
Result<void, RuntimeError> synchronize() { return check(sys::cudaDeviceSynchronize()); }
// Tears down the current device's allocations and streams for the whole process, so pointers and
// handles obtained earlier must not be used afterwards.
Result<void, RuntimeError> reset() { return check(sys::cudaDeviceReset()); }
}  // namespace device

namespace function {
Result<void, RuntimeError> set_attribute(const void* func, sys::cudaFuncAttribute attr, int value) {
  return check(sys::cudaFuncSetAttribute(func, attr, value));
}
Result<void, RuntimeError> set_cache_config(const void* func, sys::cudaFuncCache config) {
  return check(sys::cudaFuncSetCacheConfig(func, config));
}
}  // namespace function

namespace occupancy {
Result<int, RuntimeError> max_active_blocks_per_multiprocessor(const void* func, int block_size,
                                                               size_t dynamic_smem) {
  int n = 0;
  sys::cudaError_t s = sys::cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, func, block_size, dynamic_smem);
  return value_or_error(s, n);
}
Result<int, RuntimeError> max_active_blocks_per_multiprocessor_with_flags(const void* func, int block_size,
                                                                          size_t dynamic_smem, unsigned flags) {
  int n = 0;
  sys::cudaError_t s =
      sys::cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&n, func, block_size, dynamic_smem, flags);
  return value_or_error(s, n);
}
Result<size_t, RuntimeError> available_dynamic_smem_per_block(const void* func, int num_blocks, int block_size) {
  // value_or_error deduces T from this local, so its type must suit both the pointer the entry
  // point writes through and the Result returned.
  size_t bytes = 0;
  sys::cudaError_t s = sys::cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, func, num_blocks, block_size);
  return value_or_error(s, bytes);
}
}  // namespace occupancy

namespace stream {
Result<cudaStream_t, RuntimeError> create() {
  cudaStream_t st = nullptr;
  sys::cudaError_t s = sys::cudaStreamCreate(&st);
  return value_or_error(s, st);
}
Result<cudaStream_t, RuntimeError> create_with_flags(unsigned flags) {
  cudaStream_t st = nullptr;
  sys::cudaError_t s = sys::cudaStreamCreateWithFlags(&st, flags);
  return value_or_error(s, st);
}
Result<void, RuntimeError> destroy(cudaStream_t stream) { return check(sys::cudaStreamDestroy(stream)); }
Result<void, RuntimeError> synchronize(cudaStream_t stream) { return check(sys::cudaStreamSynchronize(stream)); }
// Unfinished work arrives as an error, so a polling caller must tell that status apart from a real
// failure.
Result<void, RuntimeError> query(cudaStream_t stream) { return check(sys::cudaStreamQuery(stream)); }
// Holds back later work on the stream; the host thread does not block.
Result<void, RuntimeError> wait_event(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  return check(sys::cudaStreamWaitEvent(stream, event, flags));
}
}  // namespace stream

namespace event {
Result<cudaEvent_t, RuntimeError> create() {
  cudaEvent_t e = nullptr;
  sys::cudaError_t s = sys::cudaEventCreate(&e);
  return value_or_error(s, e);
}
Result<cudaEvent_t, RuntimeError> create_with_flags(unsigned flags) {
  cudaEvent_t e = nullptr;
  sys::cudaError_t s = sys::cudaEventCreateWithFlags(&e, flags);
  return value_or_error(s, e);
}
Result<void, RuntimeError> record(cudaEvent_t event, cudaStream_t stream) {
  return check(sys::cudaEventRecord(event, stream));
}
// As with stream::query, work still running is reported through the error side, with
// cudaErrorNotReady.
Result<void, RuntimeError> query(cudaEvent_t event) { return check(sys::cudaEventQuery(event)); }
Result<void, RuntimeError> synchronize(cudaEvent_t event) { return check(sys::cudaEventSynchronize(event)); }
Result<void, RuntimeError> destroy(cudaEvent_t event) { return check(sys::cudaEventDestroy(event)); }
// Both events must be recorded and complete. Otherwise the caller gets the error and not the
// initial 0.0f, which would read as a real time.
Result<float, RuntimeError> elapsed(cudaEvent_t start, cudaEvent_t end) {
  float ms = 0.0f;
  sys::cudaError_t s = sys::cudaEventElapsedTime(&ms, start, end);
  return value_or_error(s, ms);
}
}  // namespace event

namespace memory {
// Only the status is tested, not the pointer. Inside this namespace an unqualified malloc, free,
// memcpy or memset means these wrappers, not the C library's.
Result<void*, RuntimeError> malloc(size_t bytes) {
  void* p = nullptr;
  sys::cudaError_t s = sys::cudaMalloc(&p, bytes);
  return value_or_error(s, p);
}
Result<void, RuntimeError> free(void* ptr) { return check(sys::cudaFree(ptr)); }
// The pointer returns at once, but the allocation is ordered on the stream; using it from another
// stream needs synchronization first.
Result<void*, RuntimeError> malloc_async(size_t bytes, cudaStream_t stream) {
  void* p = nullptr;
  sys::cudaError_t s = sys::cudaMallocAsync(&p, bytes, stream);
  return value_or_error(s, p);
}
Result<void, RuntimeError> free_async(void* ptr, cudaStream_t stream) {
  return check(sys::cudaFreeAsync(ptr, stream));
}
Result<void*, RuntimeError> malloc_host(size_t bytes) {
  void* p = nullptr;
  sys::cudaError_t s = sys::cudaMallocHost(&p, bytes);
  return value_or_error(s, p);
}
// Pairs with malloc_host; device and managed memory go to free instead.
Result<void, RuntimeError> free_host(void* ptr) { return check(sys::cudaFreeHost(ptr)); }
Result<void*, RuntimeError> malloc_managed(size_t bytes, unsigned flags) {
  void* p = nullptr;
  sys::cudaError_t s = sys::cudaMallocManaged(&p, bytes, flags);
  return value_or_error(s, p);
}
Result<std::pair<size_t, size_t>, RuntimeError> get_info() {
  size_t free_bytes = 0, total_bytes = 0;
  sys::cudaError_t s = sys::cudaMemGetInfo(&free_bytes, &total_bytes);
  // Free comes first, total second. Both are size_t, so swapping them would still compile.
  return value_or_error(s, std::pair<size_t, size_t>(free_bytes, total_bytes));
}
Result<void, RuntimeError> memcpy(void* dst, const void* src, size_t bytes, sys::cudaMemcpyKind kind) {
  return check(sys::cudaMemcpy(dst, src, bytes, kind));
}
// Success may mean only that the copy was queued, so both buffers must stay valid until the stream
// has passed it.
Result<void, RuntimeError> memcpy_async(void* dst, const void* src, size_t bytes, sys::cudaMemcpyKind kind,
                                        cudaStream_t stream) {
  return check(sys::cudaMemcpyAsync(dst, src, bytes, kind, stream));
}
// The value is set per byte: 1 turns each 32-bit word into 0x01010101.
Result<void, RuntimeError> memset(void* ptr, int value, size_t bytes) {
  return check(sys::cudaMemset(ptr, value, bytes));
}
Result<void, RuntimeError> memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream) {
  return check(sys::cudaMemsetAsync(ptr, value, bytes, stream));
}
}  // namespace memory

namespace external_memory {
Result<cudaExternalMemory_t, RuntimeError> import(const sys::cudaExternalMemoryHandleDesc* desc) {
  cudaExternalMemory_t mem = nullptr;
  sys::cudaError_t s = sys::cudaImportExternalMemory(&mem, desc);
  return value_or_error(s, mem);
}
// The mapping depends on mem, so stop using the buffer and free it before destroying mem.
Result<void*, RuntimeError> get_mapped_buffer(cudaExternalMemory_t mem,
                                              const sys::cudaExternalMemoryBufferDesc* desc) {
  void* p = nullptr;
  sys::cudaError_t s = sys::cudaExternalMemoryGetMappedBuffer(&p, mem, desc);
  return value_or_error(s, p);
}
Result<void, RuntimeError> destroy(cudaExternalMemory_t mem) { return check(sys::cudaDestroyExternalMemory(mem)); }
}  // namespace external_memory

}  // namespace gantry::runtime::result
