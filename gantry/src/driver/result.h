// The driver result layer: one thin function per driver operation, and
// DriverError, the error value of every GPU-layer operation.
//
// Each function calls exactly one driver entry point through the
// call-through wrappers (sys/mod.h), passes its inputs straight through and
// maps the status: 0 gives the values the call wrote to its output
// parameters, anything else a DriverError with that status. Nothing here
// retries, binds a context, logs or touches the metering counters.
//
// Thread-safety: as the driver's. DriverError is a plain value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "driver_abi/types.h"
#include "gantry/src/library_error.h"
#include "support/result.h"

namespace gantry {

// Status added by this layer: a kernel's fuel verdict said the budget ran
// out. The driver never returns it.
inline constexpr uint32_t ZOR_ERROR_OUT_OF_FUEL = 1000;

// One nonzero driver status. Copied freely, owns nothing.
//
// Unlike the other libraries' errors it does not derive from LibraryError
// (library_error.h): metered code (the challenge library, the plug-in's
// error objects) calls its operations, and metering charges and signs each
// function by its own code and name, so these stay exactly as they are.
class DriverError {
 public:
  // Only Result<void, DriverError> needs this; it is never observed.
  DriverError() noexcept = default;
  // `status` must be nonzero (a DriverError never holds CUDA_SUCCESS).
  explicit DriverError(uint32_t status);

  uint32_t status() const noexcept { return status_; }

  // The driver's name of the status (cuGetErrorName), or the error of that
  // call. ZOR_ERROR_OUT_OF_FUEL is answered without the driver.
  Result<std::string, DriverError> error_name() const;
  // The driver's description (cuGetErrorString), likewise.
  Result<std::string, DriverError> error_string() const;

  // DriverError(NAME, "description"); Display is the same text.
  std::string debug() const;
  std::string display() const { return debug(); }

  // The status name from the layer's status table; nullopt for a value the
  // table does not hold.
  static std::optional<std::string_view> name_of(uint32_t status);

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  uint32_t status_ = 999;  // CUDA_ERROR_UNKNOWN
};

template <class T>
using DriverResult = Result<T, DriverError>;

}  // namespace gantry

namespace gantry::driver::result {

// Maps a raw status to the result of a call without outputs.
Result<void, DriverError> check(CUresult status);

Result<void, DriverError> init();
Result<CUdeviceptr, DriverError> malloc_async(CUstream stream, size_t num_bytes);
Result<CUdeviceptr, DriverError> malloc_sync(size_t num_bytes);
Result<void, DriverError> free_async(CUdeviceptr dptr, CUstream stream);
Result<void, DriverError> memory_free(CUdeviceptr dptr);
Result<void, DriverError> memset_d8_async(CUdeviceptr dptr, uint8_t value, size_t num_bytes,
                                          CUstream stream);
Result<void, DriverError> memset_d8_sync(CUdeviceptr dptr, uint8_t value, size_t num_bytes);
Result<void, DriverError> memcpy_htod_async(CUdeviceptr dst, const void* src, size_t num_bytes,
                                            CUstream stream);
Result<void, DriverError> memcpy_dtoh_async(void* dst, CUdeviceptr src, size_t num_bytes,
                                            CUstream stream);
Result<void, DriverError> memcpy_dtod_async(CUdeviceptr dst, CUdeviceptr src, size_t num_bytes,
                                            CUstream stream);
Result<void, DriverError> memcpy_dtod_sync(CUdeviceptr dst, CUdeviceptr src, size_t num_bytes);
Result<CUdeviceptr, DriverError> malloc_managed(size_t num_bytes, unsigned int flags);
Result<void*, DriverError> malloc_host(size_t num_bytes);
Result<void, DriverError> free_host(void* p);
Result<void, DriverError> mem_advise(CUdeviceptr dptr, size_t num_bytes, CUmem_advise advice,
                                     CUdevice device);
Result<void, DriverError> mem_prefetch_async(CUdeviceptr dptr, size_t num_bytes,
                                             CUdevice dst_device, CUstream stream);
// (free bytes, total bytes)
Result<std::pair<size_t, size_t>, DriverError> mem_get_info();
// cuLaunchKernel with no extra options.
Result<void, DriverError> launch_kernel(CUfunction f, unsigned grid_x, unsigned grid_y,
                                        unsigned grid_z, unsigned block_x, unsigned block_y,
                                        unsigned block_z, unsigned shared_mem_bytes,
                                        CUstream stream, void** kernel_params);

namespace stream {
inline constexpr unsigned kDefault = 0;
inline constexpr unsigned kNonBlocking = 1;
Result<CUstream, DriverError> create(unsigned flags);
Result<void, DriverError> synchronize(CUstream stream);
Result<void, DriverError> destroy(CUstream stream);
Result<void, DriverError> wait_event(CUstream stream, CUevent event, unsigned flags);
Result<void, DriverError> attach_mem_async(CUstream stream, CUdeviceptr dptr, size_t length,
                                           unsigned flags);
Result<void, DriverError> launch_host_function(CUstream stream, CUhostFn fn, void* user_data);
Result<void, DriverError> begin_capture(CUstream stream, CUstreamCaptureMode mode);
// The captured graph; null when the driver gives none.
Result<CUgraph, DriverError> end_capture(CUstream stream);
Result<CUstreamCaptureStatus, DriverError> is_capturing(CUstream stream);
}  // namespace stream

namespace event {
inline constexpr unsigned kDisableTiming = 2;
Result<CUevent, DriverError> create(unsigned flags);
Result<void, DriverError> record(CUevent event, CUstream stream);
Result<float, DriverError> elapsed(CUevent start, CUevent end);
Result<void, DriverError> query(CUevent event);
Result<void, DriverError> synchronize(CUevent event);
Result<void, DriverError> destroy(CUevent event);
}  // namespace event

namespace ctx {
// The calling thread's current context, nullopt when there is none.
Result<std::optional<CUcontext>, DriverError> get_current();
Result<void, DriverError> set_current(CUcontext ctx);
Result<void, DriverError> synchronize();
Result<void, DriverError> set_flags(unsigned flags);
}  // namespace ctx

namespace primary_ctx {
Result<CUcontext, DriverError> retain(CUdevice device);
Result<void, DriverError> release(CUdevice device);
}  // namespace primary_ctx

namespace device {
Result<CUdevice, DriverError> get(int ordinal);
Result<int, DriverError> get_count();
Result<int, DriverError> get_attribute(CUdevice device, CUdevice_attribute attribute);
// The name up to its first zero byte, invalid UTF-8 replaced by U+FFFD.
// A 128-byte buffer without a zero byte is a panic.
Result<std::string, DriverError> get_name(CUdevice device);
Result<size_t, DriverError> total_mem(CUdevice device);
Result<std::array<uint8_t, 16>, DriverError> get_uuid(CUdevice device);
// The bytes cuDeviceGetName wrote, as get_name reads them (exposed for
// tests of the zero-byte rule).
std::string name_from_buffer(const char* buffer, size_t size);
}  // namespace device

namespace function {
Result<void, DriverError> set_function_attribute(CUfunction f, CUfunction_attribute attribute,
                                                 int value);
Result<void, DriverError> set_function_cache_config(CUfunction f, CUfunc_cache config);
}  // namespace function

namespace occupancy {
Result<size_t, DriverError> available_dynamic_smem_per_block(CUfunction f, int num_blocks,
                                                             int block_size);
Result<int, DriverError> max_active_blocks_per_multiprocessor(CUfunction f, int block_size,
                                                              size_t dynamic_smem_size);
Result<int, DriverError> max_active_blocks_per_multiprocessor_with_flags(
    CUfunction f, int block_size, size_t dynamic_smem_size, unsigned flags);
// (minimum grid size, block size)
Result<std::pair<int, int>, DriverError> max_potential_block_size(
    CUfunction f, CUoccupancyB2DSize block_size_to_dynamic_smem, size_t dynamic_smem_size,
    int block_size_limit);
Result<std::pair<int, int>, DriverError> max_potential_block_size_with_flags(
    CUfunction f, CUoccupancyB2DSize block_size_to_dynamic_smem, size_t dynamic_smem_size,
    int block_size_limit, unsigned flags);
Result<int, DriverError> max_active_clusters(CUfunction f, const CUlaunchConfig& config);
Result<int, DriverError> max_potential_cluster_size(CUfunction f, const CUlaunchConfig& config);
}  // namespace occupancy

namespace module {
// `path` and `name` are passed as zero-terminated copies.
Result<CUmodule, DriverError> load(std::string_view path);
Result<CUmodule, DriverError> load_data(const void* image);
Result<CUfunction, DriverError> get_function(CUmodule module, std::string_view name);
Result<void, DriverError> unload(CUmodule module);
}  // namespace module

namespace external_memory {
Result<CUexternalMemory, DriverError> import_external_memory(
    const CUDA_EXTERNAL_MEMORY_HANDLE_DESC& desc);
Result<CUdeviceptr, DriverError> get_mapped_buffer(CUexternalMemory ext, uint64_t offset,
                                                   uint64_t size);
Result<void, DriverError> destroy_external_memory(CUexternalMemory ext);
}  // namespace external_memory

namespace graph {
Result<CUgraphExec, DriverError> instantiate_with_flags(CUgraph graph, unsigned long long flags);
Result<void, DriverError> exec_destroy(CUgraphExec exec);
Result<void, DriverError> destroy(CUgraph graph);
Result<void, DriverError> launch(CUgraphExec exec, CUstream stream);
}  // namespace graph

namespace profiler {
Result<void, DriverError> start();
Result<void, DriverError> stop();
}  // namespace profiler

}  // namespace gantry::driver::result
