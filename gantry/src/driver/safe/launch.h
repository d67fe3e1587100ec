// Modules, kernels and the metered launch.
//
// A CudaModule (layout.h) is a compiled GPU module loaded into a context;
// load_function looks a kernel up by name and gives a CudaFunction, which
// keeps a counted reference to its module. LaunchArgs collects a kernel's
// parameters and the buffer events that order the launch against other
// streams, then queues the kernel.
//
// Metered launch: after every launch on a fuel-check stream, the fuel that
// GPU-library calls charged since the last such point is taken from
// __gantry_fuel_used and handed to the module's "finalize_kernel" in a
// one-element buffer; a nonzero verdict from that kernel turns the launch
// into ZOR_ERROR_OUT_OF_FUEL. A module without "finalize_kernel" switches
// this off (the counter keeps its value).
//
// LaunchArgs and launch are header code, metered where the plug-in uses
// them; module loading, lookup, release and the function queries are not.
// Thread-safety: a LaunchArgs is private to one thread; modules and
// functions may be shared as their contexts are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/layout.h"
#include "gantry/src/driver/safe/slice.h"
#include "gantry/src/lib/rtsig_fuel.h"
#include "support/panic.h"

namespace gantry {

// The source of a module: a file path, a module text, or a compiled image.
class Ptx {
 public:
  enum class Kind { kFile, kText, kImage };
  static Ptx from_file(std::string path) { return Ptx(Kind::kFile, std::move(path)); }
  static Ptx from_src(std::string text) { return Ptx(Kind::kText, std::move(text)); }
  static Ptx from_image(std::vector<uint8_t> image) { return Ptx(std::move(image)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // path or text
  const std::vector<uint8_t>& image() const { return image_; }

 private:
  Ptx(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  explicit Ptx(std::vector<uint8_t> image) : kind_(Kind::kImage), image_(std::move(image)) {}
  Kind kind_;
  std::string text_;
  std::vector<uint8_t> image_;
};

struct LaunchConfig {
  std::array<uint32_t, 3> grid_dim{1, 1, 1};
  std::array<uint32_t, 3> block_dim{1, 1, 1};
  uint32_t shared_mem_bytes = 0;
};

// A kernel of a module. Moved, not shared; holds a module reference.
struct CudaFunction {
  Arc<CudaModule> module;
  CUfunction function_handle = nullptr;

  CudaFunction() = default;
  CudaFunction(Arc<CudaModule> m, CUfunction f) : module(std::move(m)), function_handle(f) {}
  CudaFunction(CudaFunction&&) noexcept = default;
  CudaFunction& operator=(CudaFunction&&) noexcept = default;
  CudaFunction(const CudaFunction&) = delete;
  CudaFunction& operator=(const CudaFunction&) = delete;

  // Thin queries, one driver call each; no check, no binding.
  Result<uint64_t, DriverError> occupancy_available_dynamic_smem_per_block(
      uint32_t num_blocks, uint32_t block_size) const;
  Result<uint32_t, DriverError> occupancy_max_active_blocks_per_multiprocessor(
      uint32_t block_size, uint64_t dynamic_smem_size,
      std::optional<unsigned> flags = std::nullopt) const;
  Result<uint32_t, DriverError> occupancy_max_active_clusters(const LaunchConfig& config,
                                                              const CudaStream& stream) const;
  // (minimum grid size, block size)
  Result<std::pair<uint32_t, uint32_t>, DriverError> occupancy_max_potential_block_size(
      CUoccupancyB2DSize block_size_to_dynamic_smem, uint64_t dynamic_smem_size,
      uint32_t block_size_limit, std::optional<unsigned> flags = std::nullopt) const;
  Result<uint32_t, DriverError> occupancy_max_potential_cluster_size(
      const LaunchConfig& config, const CudaStream& stream) const;
  Result<void, DriverError> set_attribute(CUfunction_attribute attribute, int32_t value) const;
  Result<void, DriverError> set_function_cache_config(CUfunc_cache config) const;
};

// Loads a module into `ctx` (checks and binds first). A file path that is
// not UTF-8, or a path or text with a NUL byte, is a panic.
Result<Arc<CudaModule>, DriverError> load_module(const Arc<CudaContext>& ctx, const Ptx& ptx);

// Looks kernel `name` up in `module` (no check, no binding). A name with a
// NUL byte is a panic.
Result<CudaFunction, DriverError> load_function(const Arc<CudaModule>& module,
                                                std::string_view name);

// Module globals (a kernel module's __device__ variables), by name.
// write_module_global copies `bytes` into the global and read_module_global
// copies it out, both synchronously (cuModuleGetGlobal_v2, then a blocking
// copy), after binding the module's context; use them while no work that
// reads the global is queued. A write whose size differs from the
// global's is CUDA_ERROR_INVALID_VALUE; a missing name is the driver's
// CUDA_ERROR_NOT_FOUND. A name with a NUL byte is a panic.
Result<void, DriverError> write_module_global(const Arc<CudaModule>& module, std::string_view name,
                                              std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, DriverError> read_module_global(const Arc<CudaModule>& module,
                                                             std::string_view name);

// Start and end events of a launch, when launch events were asked for.
using LaunchEvents = std::optional<std::pair<CudaEvent, CudaEvent>>;

namespace detail {

// A list of plain values that keeps its first N in the object itself, so
// that a launch with few parameters and events allocates nothing.
template <class T, size_t N>
class InlineList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineList() = default;
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;
  ~InlineList() {
    if (data_ != inline_) free_heap();
  }

  void push_back(T value) {
    if (size_ == capacity_) [[unlikely]] grow();
    data_[size_++] = value;
  }
  T* data() { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const T> view() const { return {data_, size_}; }

 private:
  // Sized allocation and release, so that the memory counters of metered
  // code account both.
  [[gnu::noinline]] void grow() {
    T* bigger = static_cast<T*>(::operator new(capacity_ * 2 * sizeof(T)));
    std::memcpy(bigger, data_, size_ * sizeof(T));
    if (data_ != inline_) free_heap();
    data_ = bigger;
    capacity_ *= 2;
  }
  void free_heap() { ::operator delete(static_cast<void*>(data_), capacity_ * sizeof(T)); }

  T inline_[N];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

// Kernel `name` of `module` (load_function without the module reference).
Result<CUfunction, DriverError> find_kernel(const CudaModule& module, std::string_view name);

// The protocol's scratch buffers: made by alloc_borrowing_stream and
// released, verdict first, when this goes, on every way out of the
// protocol (a panic's unwinding included), before the buffers' own
// destructors could release references they never counted.
struct ProtocolBuffers {
  CudaSlice<uint64_t> fuel, aux, verdict;
  ProtocolBuffers() = default;
  ProtocolBuffers(const ProtocolBuffers&) = delete;
  ProtocolBuffers& operator=(const ProtocolBuffers&) = delete;
  ~ProtocolBuffers() {
    release_borrowing_stream(verdict);
    release_borrowing_stream(aux);
    release_borrowing_stream(fuel);
  }
};

// `stream` waits for `event`, as part of a launch (errors are returned).
Result<void, DriverError> launch_wait(const CudaStream& stream, const CudaEvent& event);
Result<void, DriverError> launch_kernel(const CudaStream& stream, const CudaFunction& f,
                                        const LaunchConfig& config, void** arguments);
}  // namespace detail

// The parameters and ordering events of one kernel launch. Everything it
// points to (values, buffers, stream, function) is borrowed and must stay
// alive and unchanged until launch returns.
class LaunchArgs {
 public:
  LaunchArgs(const Arc<CudaStream>& stream, const CudaFunction& function)
      : stream_(&stream), function_(&function) {}
  LaunchArgs(const LaunchArgs&) = delete;
  LaunchArgs& operator=(const LaunchArgs&) = delete;

  // One parameter passed by value (its address is taken: keep it alive).
  template <class T>
  LaunchArgs& push_value(const T& value) {
    arguments_.push_back(const_cast<T*>(&value));
    return *this;
  }
  template <class T>
  LaunchArgs& push_value(const T&& value) = delete;

  // A buffer the kernel only reads.
  template <class T>
  LaunchArgs& push_read(const CudaSlice<T>& buffer) {
    if ((*stream_)->context->is_in_multi_stream_mode()) {
      if (buffer.write_event.present()) waits_.push_back(&buffer.write_event);
      if (buffer.read_event.present()) records_.push_back(&buffer.read_event);
    }
    arguments_.push_back(const_cast<uint64_t*>(&buffer.device_ptr));
    return *this;
  }

  // A buffer the kernel writes.
  template <class T>
  LaunchArgs& push_write(CudaSlice<T>& buffer) {
    if ((*stream_)->context->is_in_multi_stream_mode()) {
      if (buffer.read_event.present()) waits_.push_back(&buffer.read_event);
      if (buffer.write_event.present()) {
        waits_.push_back(&buffer.write_event);
        records_.push_back(&buffer.write_event);
      }
    }
    arguments_.push_back(&buffer.device_ptr);
    return *this;
  }

  // Records events with `flags` just before and just after the kernel.
  LaunchArgs& record_launch_events(unsigned flags) {
    launch_event_flags_ = flags;
    return *this;
  }

  // Queues the kernel; on a fuel-check stream then runs the metered-launch
  // protocol, whose error replaces the launch's result.
  Result<LaunchEvents, DriverError> launch(const LaunchConfig& config) {
    Result<LaunchEvents, DriverError> result(std::in_place);
    Result<void, DriverError> launched = launch_into(config, result.value());
    if (!launched) result = Err(launched.error());
    if ((*stream_)->fuel_check_mark == 1) {
      Result<void, DriverError> verdict = run_fuel_protocol();
      if (!verdict) result = Err(verdict.error());  // events of `result` released
    }
    return result;
  }

  std::span<const CudaEvent* const> waits() const { return waits_.view(); }
  std::span<const CudaEvent* const> records() const { return records_.view(); }
  std::span<void* const> arguments() const { return arguments_.view(); }

 private:
  // Binding, waits, the kernel and the records; never the protocol. The
  // launch events, when asked for, go to `events` once all succeeded.
  Result<void, DriverError> launch_into(const LaunchConfig& config, LaunchEvents& events) {
    const CudaStream& stream = **stream_;
    if (auto r = stream.context->bind_to_thread(); !r) return r;
    for (const CudaEvent* e : waits_) {
      if (auto r = detail::launch_wait(stream, *e); !r) return r;
    }
    CudaEvent start, end;  // absent unless launch events were asked for
    if (launch_event_flags_) {
      if (auto r = stream.context->new_event_in(start, *launch_event_flags_); !r) return r;
      if (auto r = start.record(stream); !r) return r;
    }
    void** arguments = arguments_.empty() ? nullptr : arguments_.data();
    if (auto r = detail::launch_kernel(stream, *function_, config, arguments); !r) return r;
    if (launch_event_flags_) {
      if (auto r = stream.context->new_event_in(end, *launch_event_flags_); !r) return r;
      if (auto r = end.record(stream); !r) return r;
    }
    for (const CudaEvent* e : records_) {
      if (auto r = e->record(stream); !r) return r;
    }
    if (launch_event_flags_) events.emplace(std::move(start), std::move(end));
    return {};
  }

  // Hands the GPU-library fuel taken now to "finalize_kernel" and reads
  // its verdict. The buffers are built in place and released in reverse
  // order (verdict, auxiliary, fuel). Nothing here outlives the launch, so
  // nothing takes a counted reference: "finalize_kernel" is used through
  // the launched kernel's module, the buffers borrow the launch's stream
  // and their events its context.
  Result<void, DriverError> run_fuel_protocol() {
    const Arc<CudaStream>& stream = *stream_;
    auto finalize = detail::find_kernel(*function_->module, "finalize_kernel");
    if (!finalize) return {};
    const CudaFunction finalize_kernel(Arc<CudaModule>(), finalize.value());
    const uint64_t fuel = RTSigFuel::take_fuel_used();
    detail::ProtocolBuffers buffers;
    if (auto r = detail::alloc_borrowing_stream(buffers.fuel, stream); !r) return r;
    if (auto r = detail::copy_in(buffers.fuel, *stream, std::span<const uint64_t>(&fuel, 1)); !r) {
      return r;
    }
    if (auto r = detail::alloc_borrowing_stream(buffers.aux, stream); !r) return r;
    if (auto r = detail::fill_zeros(buffers.aux, *stream); !r) return r;
    if (auto r = detail::alloc_borrowing_stream(buffers.verdict, stream); !r) return r;
    if (auto r = detail::fill_zeros(buffers.verdict, *stream); !r) return r;
    {
      LaunchArgs args(stream, finalize_kernel);
      args.push_write(buffers.fuel).push_write(buffers.aux).push_write(buffers.verdict);
      LaunchEvents none;
      if (auto r = args.launch_into(LaunchConfig{}, none); !r) return r;
    }
    uint64_t verdict = 0;
    if (auto r = detail::copy_out(buffers.verdict, *stream, &verdict); !r) return r;
    if (verdict != 0) return Err(DriverError(ZOR_ERROR_OUT_OF_FUEL));
    return {};
  }

  detail::InlineList<const CudaEvent*, 8> waits_;
  detail::InlineList<const CudaEvent*, 8> records_;
  detail::InlineList<void*, 16> arguments_;
  const Arc<CudaStream>* stream_;
  const CudaFunction* function_;
  std::optional<unsigned> launch_event_flags_;
};

}  // namespace gantry
