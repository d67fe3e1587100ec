/*
 * Loads modules, finds their kernels, copies their globals, and makes the driver calls behind
 * LaunchArgs and the kernel queries. Module loading and global access bind the context themselves;
 * kernel lookup, launches and queries need it current already. A loaded module holds a reference
 * to its context, and a function from load_function holds one to its module, so the module is
 * unloaded only after the last such function is gone. Driver failures come back as results, except
 * on unload, where they are parked in the context.
 */
#include "gantry/src/driver/safe/launch.h"

#include <cstring>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/driver_call.h"
#include "gantry/src/driver/sys/mod.h"
#include "support/panic.h"
#include "support/utf8_lossy.h"

namespace gantry {

namespace res = driver::result;
using detail::status_result;

namespace {

// A text passed to the driver as a C string must not hold a NUL byte.
void require_no_nul(std::string_view text) {
  // The driver would stop reading at the first NUL and act on a shorter name or path. For the four
  // characters a, b, NUL, c the panic text is NulError(2, ..), giving the zero-based position.
  size_t pos = text.find('\0');
  if (pos != std::string_view::npos) {
    zor::panic_unexpected_error("NulError(" + std::to_string(pos) + ", ..)");
  }
}

// Used by the two cluster queries, which take a configuration struct; launch_kernel passes the
// same dimensions as separate arguments. The stream handle is borrowed, so the stream must outlive
// the use of the struct.
CUlaunchConfig driver_config(const LaunchConfig& c, const CudaStream& stream) {
  CUlaunchConfig out{};
  out.gridDimX = c.grid_dim[0];
  out.gridDimY = c.grid_dim[1];
  out.gridDimZ = c.grid_dim[2];
  out.blockDimX = c.block_dim[0];
  out.blockDimY = c.block_dim[1];
  out.blockDimZ = c.block_dim[2];
  out.sharedMemBytes = c.shared_mem_bytes;
  out.hStream = stream.stream_handle;
  out.attrs = nullptr;
  out.numAttrs = 0;
  return out;
}

}  // namespace

Result<Arc<CudaModule>, DriverError> load_module(const Arc<CudaContext>& ctx, const Ptx& ptx) {
  if (auto r = ctx->bind_to_thread(); !r) return Err(r.error());
  // A Result cannot start out empty, so it holds an error until the switch replaces it; each of
  // the three kinds assigns it.
  Result<CUmodule, DriverError> loaded = Err(DriverError(999));
  switch (ptx.kind()) {
    case Ptx::Kind::kFile:
      // Only a path has to be UTF-8; a module text is checked for NUL bytes alone.
      if (!zor::is_utf8(ptx.text())) zor::panic(std::string(zor::kMissingValue));
      require_no_nul(ptx.text());
      loaded = res::module::load(ptx.text());
      break;
    case Ptx::Kind::kText: {
      require_no_nul(ptx.text());
      std::string copy = ptx.text();  // zero-terminated
      loaded = res::module::load_data(copy.c_str());
      break;
    }
    case Ptx::Kind::kImage:
      // Only the address is passed, without a length, so the image itself must tell the driver
      // where it ends.
      loaded = res::module::load_data(ptx.image().data());
      break;
  }
  if (!loaded) return Err(loaded.error());
  // The module takes its own context reference, which keeps the context alive until the module has
  // been unloaded.
  return Arc<CudaModule>::make(ctx.clone(), loaded.value());
}

Result<CudaFunction, DriverError> load_function(const Arc<CudaModule>& module,
                                                std::string_view name) {
  // The module reference is counted only after the lookup succeeded, so a missing kernel leaves
  // the count untouched.
  auto found = detail::find_kernel(*module, name);
  if (!found) return Err(found.error());
  return Result<CudaFunction, DriverError>(std::in_place, module.clone(), found.value());
}

namespace detail {

// Serves both load_function and the metered launch, which needs the bare handle without a module
// reference. The handle is usable only while the module stays loaded.
Result<CUfunction, DriverError> find_kernel(const CudaModule& module, std::string_view name) {
  require_no_nul(name);
  // The driver wants a zero-terminated name; kernel names are short, so
  // the copy stays on the stack.
  char short_name[64];
  std::string long_name;
  const char* terminated = short_name;
  // The strict comparison leaves room for the terminator: a name of 63 bytes fills the array
  // exactly, one of 64 goes to the heap string.
  if (name.size() < sizeof short_name) {
    std::memcpy(short_name, name.data(), name.size());
    short_name[name.size()] = '\0';
  } else {
    long_name.assign(name);
    // The pointer stays valid for the driver call because long_name is declared outside this
    // branch and not changed afterwards.
    terminated = long_name.c_str();
  }
  CUfunction f = nullptr;
  const CUresult status = driver::sys::cuModuleGetFunction(&f, module.module_handle, terminated);
  if (status != 0) return Err(DriverError(static_cast<uint32_t>(status)));
  return f;
}

}  // namespace detail

namespace {

// The device address and size of global `name` of `module`.
Result<std::pair<CUdeviceptr, size_t>, DriverError> find_global(const Arc<CudaModule>& module,
                                                                std::string_view name) {
  require_no_nul(name);
  // Unlike find_kernel, this binds the context itself, so the copies that follow in both callers
  // run with it current.
  if (auto r = module->context->bind_to_thread(); !r) return Err(r.error());
  const std::string zero_terminated(name);
  CUdeviceptr address = 0;
  size_t size = 0;
  auto found = res::check(
      driver::sys::cuModuleGetGlobal_v2(&address, &size, module->module_handle, zero_terminated.c_str()));
  if (!found) return Err(found.error());
  return std::pair(address, size);
}

}  // namespace

Result<void, DriverError> write_module_global(const Arc<CudaModule>& module, std::string_view name,
                                              std::span<const uint8_t> bytes) {
  auto global = find_global(module, name);
  if (!global) return Err(global.error());
  constexpr uint32_t kInvalidValue = 1;  // CUDA_ERROR_INVALID_VALUE
  // The sizes must match exactly: 8 bytes offered to a 4-byte global return the error before
  // anything is copied, so the global is never partly written.
  if (global.value().second != bytes.size()) return Err(DriverError(kInvalidValue));
  if (bytes.empty()) return {};
  return res::check(driver::sys::cuMemcpyHtoD_v2(global.value().first, bytes.data(), bytes.size()));
}

Result<std::vector<uint8_t>, DriverError> read_module_global(const Arc<CudaModule>& module,
                                                             std::string_view name) {
  auto global = find_global(module, name);
  if (!global) return Err(global.error());
  // Sized from what the driver reports, so the copy below fills the vector exactly.
  std::vector<uint8_t> out(global.value().second);
  if (out.empty()) return out;
  auto copied = res::check(driver::sys::cuMemcpyDtoH_v2(out.data(), global.value().first, out.size()));
  if (!copied) return Err(copied.error());
  return out;
}

CudaModule::~CudaModule() {
  // A default-constructed module has no context and nothing to unload. Otherwise the context
  // member is dropped after this body, so it is still there to receive a parked error.
  if (!context) return;
  context->bind_for_release();
  context->park_error(res::module::unload(module_handle));
}

namespace detail {
Result<void, DriverError> launch_wait(const CudaStream& stream, const CudaEvent& event) {
  return stream.wait(event);
}
// Returns once the kernel is queued, so success says nothing about how it runs. The arguments
// array holds pointers to the parameter values, and is null for a kernel without parameters.
Result<void, DriverError> launch_kernel(const CudaStream& stream, const CudaFunction& f,
                                        const LaunchConfig& c, void** arguments) {
  return status_result(driver::sys::cuLaunchKernel(
      f.function_handle, c.grid_dim[0], c.grid_dim[1], c.grid_dim[2], c.block_dim[0],
      c.block_dim[1], c.block_dim[2], c.shared_mem_bytes, stream.stream_handle, arguments,
      nullptr));
}
}  // namespace detail

// The driver takes signed counts, so both arguments must stay below 2^31 to keep their value
// through the casts.
Result<uint64_t, DriverError> CudaFunction::occupancy_available_dynamic_smem_per_block(
    uint32_t num_blocks, uint32_t block_size) const {
  auto r = res::occupancy::available_dynamic_smem_per_block(
      function_handle, static_cast<int>(num_blocks), static_cast<int>(block_size));
  if (!r) return Err(r.error());
  return static_cast<uint64_t>(r.value());
}

Result<uint32_t, DriverError> CudaFunction::occupancy_max_active_blocks_per_multiprocessor(
    uint32_t block_size, uint64_t dynamic_smem_size, std::optional<unsigned> flags) const {
  // Absent flags become 0, the driver's default behaviour.
  auto r = res::occupancy::max_active_blocks_per_multiprocessor_with_flags(
      function_handle, static_cast<int>(block_size), dynamic_smem_size, flags.value_or(0));
  if (!r) return Err(r.error());
  return static_cast<uint32_t>(r.value());
}

Result<uint32_t, DriverError> CudaFunction::occupancy_max_active_clusters(
    const LaunchConfig& config, const CudaStream& stream) const {
  auto r = res::occupancy::max_active_clusters(function_handle, driver_config(config, stream));
  if (!r) return Err(r.error());
  return static_cast<uint32_t>(r.value());
}

// The callback lets the dynamic shared memory depend on the block size being tried, where a single
// byte count could not.
Result<std::pair<uint32_t, uint32_t>, DriverError>
CudaFunction::occupancy_max_potential_block_size(CUoccupancyB2DSize block_size_to_dynamic_smem,
                                                 uint64_t dynamic_smem_size,
                                                 uint32_t block_size_limit,
                                                 std::optional<unsigned> flags) const {
  auto r = res::occupancy::max_potential_block_size_with_flags(
      function_handle, block_size_to_dynamic_smem, dynamic_smem_size,
      static_cast<int>(block_size_limit), flags.value_or(0));
  if (!r) return Err(r.error());
  return std::pair(static_cast<uint32_t>(r.value().first),
                   static_cast<uint32_t>(r.value().second));
}

Result<uint32_t, DriverError> CudaFunction::occupancy_max_potential_cluster_size(
    const LaunchConfig& config, const CudaStream& stream) const {
  auto r =
      res::occupancy::max_potential_cluster_size(function_handle, driver_config(config, stream));
  if (!r) return Err(r.error());
  return static_cast<uint32_t>(r.value());
}

// Const because the setting changes the driver's state behind the handle, not this object.
Result<void, DriverError> CudaFunction::set_attribute(CUfunction_attribute attribute,
                                                      int32_t value) const {
  return res::function::set_function_attribute(function_handle, attribute, value);
}

Result<void, DriverError> CudaFunction::set_function_cache_config(CUfunc_cache config) const {
  return res::function::set_function_cache_config(function_handle, config);
}

}  // namespace gantry
