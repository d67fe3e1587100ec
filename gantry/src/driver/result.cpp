/*
 * Wraps CUDA driver calls so that a status comes back as a Result, with DriverError holding any
 * nonzero one. Calls hand their raw status to check or value_or_error, or test it in place where
 * the output needs more work. A DriverError stores just the number; its name and text are looked
 * up when asked for. Handles and pointers are plain values with no owner here, so callers must
 * pair each create, retain or allocation with its release. The driver needs init first, and most
 * memory, stream and launch calls also need a current context on the calling thread.
 */
#include "gantry/src/driver/result.h"

#include <cstring>

#include "gantry/src/driver/sys/mod.h"
#include "support/debug_quoted.h"
#include "support/panic.h"
#include "support/utf8_lossy.h"

namespace gantry {

namespace sys = driver::sys;

namespace {
// The out-of-fuel status belongs to this project and not to the driver, so its name and text are
// kept here and the driver is not asked about it.
constexpr std::string_view kOutOfFuelName = "ZOR_ERROR_OUT_OF_FUEL";
constexpr std::string_view kOutOfFuelString = "ran out of fuel";
// Used by debug alone, when the driver gives no text; error_string reports that failure as an
// error instead.
constexpr std::string_view kNoErrorString = "<Failure when calling cuGetErrorString()>";
}  // namespace

// Zero means success, so holding it would make an Err that reports no failure. Callers must test
// the status before constructing one.
DriverError::DriverError(uint32_t status) : status_(status) {
  if (status == 0) zor::panic("a DriverError cannot hold CUDA_SUCCESS");
}

// Looks the status up in the table of status.def without calling the driver, so it works even when
// the driver cannot answer. The views point at string literals and stay valid for the whole
// program. A number outside the table gives nullopt.
std::optional<std::string_view> DriverError::name_of(uint32_t status) {
  switch (status) {
// Each table row becomes one case label, so two rows with the same value fail to compile. The
// description column is not used here.
#define ZOR_CU_STATUS(value, NAME, description) \
  case value:                                   \
    return std::string_view(#NAME);
#include "driver_abi/status.def"
#undef ZOR_CU_STATUS
    default:
      return std::nullopt;
  }
}

// Asks the driver for the name, unlike name_of, which reads the built-in table. An Err from here
// describes the failed lookup, not the status held by this object.
Result<std::string, DriverError> DriverError::error_name() const {
  if (status_ == ZOR_ERROR_OUT_OF_FUEL) return std::string(kOutOfFuelName);
  const char* text = nullptr;
  CUresult r = sys::cuGetErrorName(static_cast<CUresult>(status_), &text);
  if (r != 0) return Err(DriverError(static_cast<uint32_t>(r)));
  // Building a std::string from a null pointer is undefined, so a missing text becomes an empty
  // string. The copy also frees the result from the driver's own storage.
  return std::string(text != nullptr ? text : "");
}

// Follows the same path as error_name but fetches the description. Callers that need a text
// whatever happens should use debug, which has a fallback.
Result<std::string, DriverError> DriverError::error_string() const {
  if (status_ == ZOR_ERROR_OUT_OF_FUEL) return std::string(kOutOfFuelString);
  const char* text = nullptr;
  CUresult r = sys::cuGetErrorString(static_cast<CUresult>(status_), &text);
  if (r != 0) return Err(DriverError(static_cast<uint32_t>(r)));
  return std::string(text != nullptr ? text : "");
}

// Builds the name and quoted description without ever returning an error, so it can be used while
// reporting another failure. A status 12345 known to neither the table nor the driver prints the
// number 12345 followed by the fallback text.
std::string DriverError::debug() const {
  std::string description;
  if (status_ == ZOR_ERROR_OUT_OF_FUEL) {
    description = kOutOfFuelString;
  } else {
    const char* text = nullptr;
    CUresult r = sys::cuGetErrorString(static_cast<CUresult>(status_), &text);
    // Both conditions matter: a failed call may leave text null, and a null must not reach the
    // std::string constructor.
    description = (r == 0 && text != nullptr) ? std::string(text) : std::string(kNoErrorString);
  }
  std::string out = "DriverError(";
  // An unlisted status is written as its decimal number, so the output still identifies it.
  if (auto name = name_of(status_)) {
    out += *name;
  } else {
    out += std::to_string(status_);
  }
  out += ", ";
  out += zor::debug_quoted(description);
  out += ")";
  return out;
}

}  // namespace gantry

namespace gantry::driver::result {

namespace {
// Shared ending for calls that produce a value. The status is tested first, both because the value
// means nothing after a failure and because DriverError panics on zero.
template <class T>
Result<T, DriverError> value_or_error(CUresult status, T value) {
  if (status != 0) return Err(DriverError(static_cast<uint32_t>(status)));
  return value;
}

}  // namespace

// Any nonzero status is an error here, including those the driver uses for "not finished yet"; see
// event::query.
Result<void, DriverError> check(CUresult status) { return check_status<DriverError>(status); }


// The driver accepts no flags other than 0. This has to succeed before other driver calls can be
// expected to work.
Result<void, DriverError> init() { return check(sys::cuInit(0)); }

Result<CUdeviceptr, DriverError> malloc_async(CUstream stream, size_t num_bytes) {
  CUdeviceptr p = 0;
  return value_or_error(sys::cuMemAllocAsync(&p, num_bytes, stream), p);
}
Result<CUdeviceptr, DriverError> malloc_sync(size_t num_bytes) {
  CUdeviceptr p = 0;
  return value_or_error(sys::cuMemAlloc_v2(&p, num_bytes), p);
}
// The free takes its place in stream order: work queued earlier may still use the memory, work
// queued later must not. Uses on other streams have to be ordered before it by the caller.
Result<void, DriverError> free_async(CUdeviceptr dptr, CUstream stream) {
  return check(sys::cuMemFreeAsync(dptr, stream));
}
// Takes device and managed allocations. Page-locked host memory goes to free_host instead.
Result<void, DriverError> memory_free(CUdeviceptr dptr) { return check(sys::cuMemFree_v2(dptr)); }
// Fills with a repeated byte, so num_bytes is also the element count. For example, value 1 over 4
// bytes reads back as the 32-bit integer 0x01010101, not 1.
Result<void, DriverError> memset_d8_async(CUdeviceptr dptr, uint8_t value, size_t num_bytes,
                                          CUstream stream) {
  return check(sys::cuMemsetD8Async(dptr, value, num_bytes, stream));
}
Result<void, DriverError> memset_d8_sync(CUdeviceptr dptr, uint8_t value, size_t num_bytes) {
  return check(sys::cuMemsetD8_v2(dptr, value, num_bytes));
}
// The call may return before the copy has run, so src must stay alive and unchanged until the
// stream has passed it.
Result<void, DriverError> memcpy_htod_async(CUdeviceptr dst, const void* src, size_t num_bytes,
                                            CUstream stream) {
  return check(sys::cuMemcpyHtoDAsync_v2(dst, src, num_bytes, stream));
}
// The bytes at dst may be read only after the stream has reached this copy, for example after
// stream::synchronize. Until then dst must stay allocated.
Result<void, DriverError> memcpy_dtoh_async(void* dst, CUdeviceptr src, size_t num_bytes,
                                            CUstream stream) {
  return check(sys::cuMemcpyDtoHAsync_v2(dst, src, num_bytes, stream));
}
Result<void, DriverError> memcpy_dtod_async(CUdeviceptr dst, CUdeviceptr src, size_t num_bytes,
                                            CUstream stream) {
  return check(sys::cuMemcpyDtoDAsync_v2(dst, src, num_bytes, stream));
}
Result<void, DriverError> memcpy_dtod_sync(CUdeviceptr dst, CUdeviceptr src, size_t num_bytes) {
  return check(sys::cuMemcpyDtoD_v2(dst, src, num_bytes));
}
Result<CUdeviceptr, DriverError> malloc_managed(size_t num_bytes, unsigned int flags) {
  CUdeviceptr p = 0;
  return value_or_error(sys::cuMemAllocManaged(&p, num_bytes, flags), p);
}
Result<void*, DriverError> malloc_host(size_t num_bytes) {
  void* p = nullptr;
  return value_or_error(sys::cuMemAllocHost_v2(&p, num_bytes), p);
}
Result<void, DriverError> free_host(void* p) { return check(sys::cuMemFreeHost(p)); }
// Advice guides where the driver places the pages of a managed range; it does not change the data.
Result<void, DriverError> mem_advise(CUdeviceptr dptr, size_t num_bytes, CUmem_advise advice,
                                     CUdevice device) {
  return check(sys::cuMemAdvise(dptr, num_bytes, advice, device));
}
// Moves managed pages ahead of use, in stream order. Skipping it costs page faults later, not
// correctness.
Result<void, DriverError> mem_prefetch_async(CUdeviceptr dptr, size_t num_bytes,
                                             CUdevice dst_device, CUstream stream) {
  return check(sys::cuMemPrefetchAsync(dptr, num_bytes, dst_device, stream));
}
// The pair is (free, total), in bytes. Both have the same type, so swapping them would compile
// unnoticed.
Result<std::pair<size_t, size_t>, DriverError> mem_get_info() {
  size_t free_bytes = 0, total = 0;
  // The call has its own statement so that both variables are filled before the pair is built from
  // them.
  CUresult r = sys::cuMemGetInfo_v2(&free_bytes, &total);
  return value_or_error(r, std::pair<size_t, size_t>(free_bytes, total));
}
// The grid counts blocks and the block counts threads: a grid of 4x1x1 with blocks of 256x1x1 runs
// 1024 threads. kernel_params holds one pointer per kernel parameter, in declaration order. A
// wrong count or type cannot be detected here.
Result<void, DriverError> launch_kernel(CUfunction f, unsigned grid_x, unsigned grid_y,
                                        unsigned grid_z, unsigned block_x, unsigned block_y,
                                        unsigned block_z, unsigned shared_mem_bytes,
                                        CUstream stream, void** kernel_params) {
  // The last argument is the driver's other way of passing kernel arguments. It stays null because
  // the two ways cannot be combined.
  return check(sys::cuLaunchKernel(f, grid_x, grid_y, grid_z, block_x, block_y, block_z,
                                   shared_mem_bytes, stream, kernel_params, nullptr));
}

namespace stream {
Result<CUstream, DriverError> create(unsigned flags) {
  CUstream s = nullptr;
  return value_or_error(sys::cuStreamCreate(&s, flags), s);
}
// Blocks the calling thread until the work queued so far has finished. This is also where an error
// from earlier asynchronous work can surface.
Result<void, DriverError> synchronize(CUstream s) { return check(sys::cuStreamSynchronize(s)); }
// Does not wait for queued work. Synchronize first if host memory used by that work is about to be
// freed.
Result<void, DriverError> destroy(CUstream s) { return check(sys::cuStreamDestroy_v2(s)); }
// Holds back later work on s until the event completes, without blocking the host thread. The
// event must be recorded first: waiting on one that never was has no effect.
Result<void, DriverError> wait_event(CUstream s, CUevent e, unsigned flags) {
  return check(sys::cuStreamWaitEvent(s, e, flags));
}
Result<void, DriverError> attach_mem_async(CUstream s, CUdeviceptr dptr, size_t length,
                                           unsigned flags) {
  return check(sys::cuStreamAttachMemAsync(s, dptr, length, flags));
}
// fn runs on a driver thread once the stream gets there, so user_data must stay valid until then.
// The function must not call back into CUDA.
Result<void, DriverError> launch_host_function(CUstream s, CUhostFn fn, void* user_data) {
  return check(sys::cuLaunchHostFunc(s, fn, user_data));
}
// From here until end_capture, work queued on s is recorded into a graph and not executed, so its
// results cannot be read in between.
Result<void, DriverError> begin_capture(CUstream s, CUstreamCaptureMode mode) {
  return check(sys::cuStreamBeginCapture_v2(s, mode));
}
Result<CUgraph, DriverError> end_capture(CUstream s) {
  CUgraph g = nullptr;
  return value_or_error(sys::cuStreamEndCapture(s, &g), g);
}
Result<CUstreamCaptureStatus, DriverError> is_capturing(CUstream s) {
  CUstreamCaptureStatus st{};
  return value_or_error(sys::cuStreamIsCapturing(s, &st), st);
}
}  // namespace stream

namespace event {
Result<CUevent, DriverError> create(unsigned flags) {
  CUevent e = nullptr;
  return value_or_error(sys::cuEventCreate(&e, flags), e);
}
// Marks the current point in the stream; recording the same event again replaces the earlier mark.
// Timing needs both events recorded and completed.
Result<void, DriverError> record(CUevent e, CUstream s) { return check(sys::cuEventRecord(e, s)); }
Result<float, DriverError> elapsed(CUevent start, CUevent end) {
  float ms = 0.0f;
  return value_or_error(sys::cuEventElapsedTime(&ms, start, end), ms);
}
// Does not block. An event still pending comes back as an Err with CUDA_ERROR_NOT_READY (600), so
// callers that poll must tell that status from a real failure.
Result<void, DriverError> query(CUevent e) { return check(sys::cuEventQuery(e)); }
Result<void, DriverError> synchronize(CUevent e) { return check(sys::cuEventSynchronize(e)); }
Result<void, DriverError> destroy(CUevent e) { return check(sys::cuEventDestroy_v2(e)); }
}  // namespace event

namespace ctx {
// Has three outcomes: an Err when the call fails, an empty optional when the thread has no current
// context, and otherwise the context.
Result<std::optional<CUcontext>, DriverError> get_current() {
  CUcontext c = nullptr;
  CUresult r = sys::cuCtxGetCurrent(&c);
  if (r != 0) return Err(DriverError(static_cast<uint32_t>(r)));
  // The driver reports "no context" as success with a null handle. Turning it into an empty
  // optional keeps callers from using the null as a context.
  if (c == nullptr) return std::optional<CUcontext>();
  return std::optional<CUcontext>(c);
}
// Affects the calling thread alone, so each thread that uses the driver must bind a context
// itself. A null context unbinds the current one.
Result<void, DriverError> set_current(CUcontext c) { return check(sys::cuCtxSetCurrent(c)); }
Result<void, DriverError> synchronize() { return check(sys::cuCtxSynchronize()); }
Result<void, DriverError> set_flags(unsigned flags) { return check(sys::cuCtxSetFlags(flags)); }
}  // namespace ctx

namespace primary_ctx {
Result<CUcontext, DriverError> retain(CUdevice device) {
  CUcontext c = nullptr;
  return value_or_error(sys::cuDevicePrimaryCtxRetain(&c, device), c);
}
// Gives back one retain. The driver counts them, so an extra release could take the context away
// from other users in the process.
Result<void, DriverError> release(CUdevice device) {
  return check(sys::cuDevicePrimaryCtxRelease_v2(device));
}
}  // namespace primary_ctx

namespace device {
Result<CUdevice, DriverError> get(int ordinal) {
  CUdevice d = 0;
  return value_or_error(sys::cuDeviceGet(&d, ordinal), d);
}
Result<int, DriverError> get_count() {
  int n = 0;
  return value_or_error(sys::cuDeviceGetCount(&n), n);
}
// The driver takes the attribute before the device, the reverse of this function's order.
Result<int, DriverError> get_attribute(CUdevice device, CUdevice_attribute attribute) {
  int v = 0;
  return value_or_error(sys::cuDeviceGetAttribute(&v, attribute, device), v);
}
// Keeps the bytes before the first zero and ignores the rest: a 128-byte buffer starting with
// "abc" and a zero gives n = 3. A buffer without a zero panics, since the name's end would be
// unknown. Bytes that are not valid UTF-8 are handled by utf8_lossy and do not cause an error.
std::string name_from_buffer(const char* buffer, size_t size) {
  const void* zero = std::memchr(buffer, 0, size);
  if (zero == nullptr) zor::panic("No null byte was present");
  size_t n = static_cast<size_t>(static_cast<const char*>(zero) - buffer);
  return zor::utf8_lossy(std::string_view(buffer, n));
}
Result<std::string, DriverError> get_name(CUdevice device) {
  char buffer[128];
  // Clearing first means that bytes the driver leaves untouched are zero, not stack garbage, when
  // name_from_buffer scans them.
  std::memset(buffer, 0, sizeof buffer);
  CUresult r = sys::cuDeviceGetName(buffer, static_cast<int>(sizeof buffer), device);
  if (r != 0) return Err(DriverError(static_cast<uint32_t>(r)));
  return name_from_buffer(buffer, sizeof buffer);
}
Result<size_t, DriverError> total_mem(CUdevice device) {
  size_t bytes = 0;
  return value_or_error(sys::cuDeviceTotalMem_v2(&bytes, device), bytes);
}
Result<std::array<uint8_t, 16>, DriverError> get_uuid(CUdevice device) {
  CUuuid id{};
  CUresult r = sys::cuDeviceGetUuid(&id, device);
  if (r != 0) return Err(DriverError(static_cast<uint32_t>(r)));
  std::array<uint8_t, 16> out{};
  // Copies the 16 raw bytes in the driver's order, with no formatting and no conversion between
  // char and uint8_t.
  std::memcpy(out.data(), id.bytes, 16);
  return out;
}
}  // namespace device

namespace function {
Result<void, DriverError> set_function_attribute(CUfunction f, CUfunction_attribute attribute,
                                                 int value) {
  return check(sys::cuFuncSetAttribute(f, attribute, value));
}
Result<void, DriverError> set_function_cache_config(CUfunction f, CUfunc_cache config) {
  return check(sys::cuFuncSetCacheConfig(f, config));
}
}  // namespace function

namespace occupancy {
Result<size_t, DriverError> available_dynamic_smem_per_block(CUfunction f, int num_blocks,
                                                             int block_size) {
  size_t bytes = 0;
  return value_or_error(
      sys::cuOccupancyAvailableDynamicSMemPerBlock(&bytes, f, num_blocks, block_size), bytes);
}
Result<int, DriverError> max_active_blocks_per_multiprocessor(CUfunction f, int block_size,
                                                              size_t dynamic_smem_size) {
  int n = 0;
  return value_or_error(
      sys::cuOccupancyMaxActiveBlocksPerMultiprocessor(&n, f, block_size, dynamic_smem_size), n);
}
Result<int, DriverError> max_active_blocks_per_multiprocessor_with_flags(
    CUfunction f, int block_size, size_t dynamic_smem_size, unsigned flags) {
  int n = 0;
  return value_or_error(sys::cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                            &n, f, block_size, dynamic_smem_size, flags),
                        n);
}
// The pair is (grid, block): (40, 256) means that at least 40 blocks of 256 threads are needed to
// fill the device. When the callback is null, dynamic_smem_size applies to every block size;
// otherwise the callback gives the amount for each size tried. A block_size_limit of 0 leaves the
// limit to the driver.
Result<std::pair<int, int>, DriverError> max_potential_block_size(
    CUfunction f, CUoccupancyB2DSize block_size_to_dynamic_smem, size_t dynamic_smem_size,
    int block_size_limit) {
  int min_grid = 0, block = 0;
  CUresult r = sys::cuOccupancyMaxPotentialBlockSize(
      &min_grid, &block, f, block_size_to_dynamic_smem, dynamic_smem_size, block_size_limit);
  return value_or_error(r, std::pair<int, int>(min_grid, block));
}
Result<std::pair<int, int>, DriverError> max_potential_block_size_with_flags(
    CUfunction f, CUoccupancyB2DSize block_size_to_dynamic_smem, size_t dynamic_smem_size,
    int block_size_limit, unsigned flags) {
  int min_grid = 0, block = 0;
  // As in the version without flags, the status is taken first so that the pair is built from the
  // filled variables.
  CUresult r = sys::cuOccupancyMaxPotentialBlockSizeWithFlags(
      &min_grid, &block, f, block_size_to_dynamic_smem, dynamic_smem_size, block_size_limit,
      flags);
  return value_or_error(r, std::pair<int, int>(min_grid, block));
}
Result<int, DriverError> max_active_clusters(CUfunction f, const CUlaunchConfig& config) {
  int n = 0;
  return value_or_error(sys::cuOccupancyMaxActiveClusters(&n, f, &config), n);
}
Result<int, DriverError> max_potential_cluster_size(CUfunction f, const CUlaunchConfig& config) {
  int n = 0;
  return value_or_error(sys::cuOccupancyMaxPotentialClusterSize(&n, f, &config), n);
}
}  // namespace occupancy

namespace module {
Result<CUmodule, DriverError> load(std::string_view path) {
  std::string copy(path);  // zero-terminated; freed on every path
  CUmodule m = nullptr;
  return value_or_error(sys::cuModuleLoad(&m, copy.c_str()), m);
}
// No length is passed, so the image must mark its own end: PTX text needs a terminating zero,
// while binary images carry their size in a header.
Result<CUmodule, DriverError> load_data(const void* image) {
  CUmodule m = nullptr;
  return value_or_error(sys::cuModuleLoadData(&m, image), m);
}
Result<CUfunction, DriverError> get_function(CUmodule module, std::string_view name) {
  // A string_view need not end in a zero, which the driver requires. The copy lives until the
  // function returns and so covers the call.
  std::string copy(name);
  CUfunction f = nullptr;
  return value_or_error(sys::cuModuleGetFunction(&f, module, copy.c_str()), f);
}
// Functions obtained from the module become invalid with it, so no later launch may use them.
Result<void, DriverError> unload(CUmodule module) { return check(sys::cuModuleUnload(module)); }
}  // namespace module

namespace external_memory {
Result<CUexternalMemory, DriverError> import_external_memory(
    const CUDA_EXTERNAL_MEMORY_HANDLE_DESC& desc) {
  CUexternalMemory ext = nullptr;
  return value_or_error(sys::cuImportExternalMemory(&ext, &desc), ext);
}
Result<CUdeviceptr, DriverError> get_mapped_buffer(CUexternalMemory ext, uint64_t offset,
                                                   uint64_t size) {
  // Value-initialising the descriptor zeroes the flags and reserved fields, which would otherwise
  // hold indeterminate values when the driver reads them.
  CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
  desc.offset = offset;
  desc.size = size;
  CUdeviceptr p = 0;
  return value_or_error(sys::cuExternalMemoryGetMappedBuffer(&p, ext, &desc), p);
}
// Buffers mapped from this object are not freed with it; release them first.
Result<void, DriverError> destroy_external_memory(CUexternalMemory ext) {
  return check(sys::cuDestroyExternalMemory(ext));
}
}  // namespace external_memory

namespace graph {
Result<CUgraphExec, DriverError> instantiate_with_flags(CUgraph g, unsigned long long flags) {
  CUgraphExec exec = nullptr;
  return value_or_error(sys::cuGraphInstantiateWithFlags(&exec, g, flags), exec);
}
Result<void, DriverError> exec_destroy(CUgraphExec exec) {
  return check(sys::cuGraphExecDestroy(exec));
}
// Destroys the graph description alone. An executable graph already instantiated from it stays
// usable and needs its own exec_destroy.
Result<void, DriverError> destroy(CUgraph g) { return check(sys::cuGraphDestroy(g)); }
// Queues the whole graph as one item in stream order. The same exec cannot overlap itself, so a
// second launch waits for the first.
Result<void, DriverError> launch(CUgraphExec exec, CUstream s) {
  return check(sys::cuGraphLaunch(exec, s));
}
}  // namespace graph

namespace profiler {
// Start and stop control collection by an attached profiling tool; they do not gather data
// themselves.
Result<void, DriverError> start() { return check(sys::cuProfilerStart()); }
Result<void, DriverError> stop() { return check(sys::cuProfilerStop()); }
}  // namespace profiler

}  // namespace gantry::driver::result
