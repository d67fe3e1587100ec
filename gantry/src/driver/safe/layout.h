// Memory forms of the GPU objects that the host and the plug-in share.
//
// These records are built by the host and read, released and built by the
// plug-in, so each field sits at a fixed offset (static_asserts below).
// Shared objects live in Shared<T> blocks (shared.h); a CudaContext,
// CudaStream or CudaModule never exists outside one. The member functions
// declared here are the objects' operations: contexts, streams and events
// in core.cpp, modules in launch.cpp, buffers in slice.h. The destructors
// run the releases; a release never fails towards its caller, it parks its
// error in the context's pending_error.
//
// Fields that change behind a const object (the parked error, the two
// memory counts and their locks) are mutable; that changes no offset.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/sys/mod.h"
#include "driver_abi/types.h"
#include "support/result.h"
#include "support/shared.h"
#include "gantry/src/sync/rwlock_layout.h"

namespace gantry {

struct CudaEvent;
struct CudaStream;

struct CudaContext {
  CUcontext context_handle = nullptr;            // retained primary context
  uint64_t device_ordinal = 0;
  std::atomic<uint64_t> stream_count{0};         // > 0: multi-stream mode
  std::atomic<uint64_t> device_memory_limit{0};  // 0: no limit
  mutable RwLockU64 device_memory_in_use;
  mutable RwLockU64 host_memory_in_use;
  CUdevice device_handle = 0;
  mutable std::atomic<uint32_t> pending_error{0};
  std::atomic<uint8_t> event_tracking_enabled{1};
  std::atomic<uint8_t> memory_tracking_enabled{0};
  uint8_t supports_async_alloc = 0;

  CudaContext() = default;
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  ~CudaContext();  // releases the primary context (core.cpp)

  // Initialises the driver, retains the primary context of device
  // `ordinal` and binds it to the calling thread.
  static Result<Arc<CudaContext>, DriverError> create(uint64_t ordinal);
  static Result<int, DriverError> device_count();

  // Reports (and clears) a parked error, then makes this context current
  // on the calling thread unless it already is. Every driver-backed
  // operation starts here, nearly always with nothing parked and the
  // context current: that case is inline, one load and one driver query.
  Result<void, DriverError> bind_to_thread() const {
    if (pending_error.load(std::memory_order_relaxed) == 0) [[likely]] {
      CUcontext current = nullptr;
      const CUresult status = driver::sys::cuCtxGetCurrent(&current);
      if (status == 0 && current != nullptr && current == context_handle) [[likely]] return {};
      return finish_bind(status, current);
    }
    return bind_after_check();
  }
  // Reports (and clears) a parked error: each one is reported once.
  Result<void, DriverError> check_err() const;
  // Parks a status that an operation had no way to return (overwrites).
  void park_error(uint32_t status) const;
  void park_error(const Result<void, DriverError>& r) const {
    if (!r.ok()) park_error(r.error().status());
  }
  // Binding for releases: skipped while an error is parked; a failure is
  // parked.
  void bind_for_release() const {
    if (pending_error.load(std::memory_order_relaxed) != 0) return;
    park_error(bind_to_thread());
  }

  Result<void, DriverError> synchronize() const;
  Result<void, DriverError> set_blocking_synchronize() const;
  Result<void, DriverError> set_flags(unsigned flags) const;
  Result<int, DriverError> attribute(CUdevice_attribute attribute) const;
  Result<std::string, DriverError> name() const;
  Result<std::array<uint8_t, 16>, DriverError> uuid() const;

  // Asked on every buffer access and launch: inline loads.
  bool is_in_multi_stream_mode() const {
    return stream_count.load(std::memory_order_relaxed) != 0;
  }
  bool is_event_tracking() const {
    return event_tracking_enabled.load(std::memory_order_relaxed) != 0;
  }
  void enable_event_tracking();
  void disable_event_tracking();
  bool is_memory_tracking() const;
  // Only the first call counts: it switches tracking on with `limit`
  // bytes (0: no limit); later calls change nothing.
  void enable_memory_tracking(uint64_t limit);
  uint64_t get_host_memory_usage() const;
  uint64_t get_device_memory_usage() const;

  // A new event with `flags` (default: timing disabled).
  Result<CudaEvent, DriverError> new_event(std::optional<unsigned> flags = std::nullopt) const;
  // The same, made into the absent event `out` (untouched on failure).
  Result<void, DriverError> new_event_in(CudaEvent& out,
                                         std::optional<unsigned> flags = std::nullopt) const;

  // A new counted reference to this context (it lives in a Shared block).
  Arc<CudaContext> share() const;

 private:
  // bind_to_thread after a driver query that did not find this context
  // current (or failed), and with an error parked (core.cpp).
  Result<void, DriverError> finish_bind(CUresult status, CUcontext current) const;
  Result<void, DriverError> bind_after_check() const;
};

// Same object, or the same device handle, context handle and ordinal.
bool operator==(const CudaContext& a, const CudaContext& b);

struct CudaStream {
  Arc<CudaContext> context;
  CUstream stream_handle = nullptr;  // null: the driver's default stream
  uint8_t fuel_check_mark = 0;       // 1 only for fuel_check_stream()

  CudaStream() = default;
  CudaStream(Arc<CudaContext> ctx, CUstream handle, uint8_t mark)
      : context(std::move(ctx)), stream_handle(handle), fuel_check_mark(mark) {}
  CudaStream(const CudaStream&) = delete;
  CudaStream& operator=(const CudaStream&) = delete;
  ~CudaStream();  // destroys a created stream, drops the context (core.cpp)

  Result<void, DriverError> synchronize() const;
  // Makes later work on this stream wait for `event` (201 across contexts).
  Result<void, DriverError> wait(const CudaEvent& event) const;
  // A new event recorded on this stream.
  Result<CudaEvent, DriverError> record_event(std::optional<unsigned> flags = std::nullopt) const;
  // Makes this stream wait for the work queued so far on `other`.
  Result<void, DriverError> join(const CudaStream& other) const;
  Result<void, DriverError> begin_capture(CUstreamCaptureMode mode) const;
  Result<CUstreamCaptureStatus, DriverError> capture_status() const;
};

// Not shared; an absent event has a null context.
struct CudaEvent {
  Arc<CudaContext> context;
  CUevent event_handle = nullptr;

  CudaEvent() = default;
  CudaEvent(Arc<CudaContext> ctx, CUevent handle)
      : context(std::move(ctx)), event_handle(handle) {}
  CudaEvent(CudaEvent&& o) noexcept
      : context(std::move(o.context)), event_handle(std::exchange(o.event_handle, nullptr)) {}
  // Releases the old event (after taking the new one).
  CudaEvent& operator=(CudaEvent&& o) noexcept {
    if (this != &o) {
      CudaEvent old(std::move(*this));  // released at the end of this scope
      context = std::move(o.context);
      event_handle = std::exchange(o.event_handle, nullptr);
    }
    return *this;
  }
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;
  // Absent and moved-from events release nothing; that test stays inline.
  ~CudaEvent() {
    if (context) destroy();
  }
  bool present() const { return static_cast<bool>(context); }

  // 201 when `stream` belongs to another context.
  Result<void, DriverError> record(const CudaStream& stream) const;
  Result<void, DriverError> synchronize() const;
  // Milliseconds from this event to `end` (both are synchronised first).
  Result<float, DriverError> elapsed_ms(const CudaEvent& end) const;
  // True exactly when the driver reports the event complete.
  bool is_complete() const;

 private:
  // Destroys the event of a present one, then drops the context (core.cpp).
  void destroy() noexcept;
};

struct CudaModule {
  Arc<CudaContext> context;
  CUmodule module_handle = nullptr;

  CudaModule() = default;
  CudaModule(Arc<CudaContext> ctx, CUmodule handle)
      : context(std::move(ctx)), module_handle(handle) {}
  CudaModule(const CudaModule&) = delete;
  CudaModule& operator=(const CudaModule&) = delete;
  ~CudaModule();  // unloads the module, drops the context (launch.cpp)
};

namespace detail {
// The unmetered steps of a buffer release (slice.cpp): waits for the
// buffer's events on its stream, frees the memory, uncounts tracked bytes.
void release_device_buffer(const CudaStream& stream, uint64_t device_ptr, uint64_t bytes,
                           const CudaEvent& read_event, const CudaEvent& write_event) noexcept;

// Events that borrow their context instead of counting a reference to it
// (core.cpp): for the scratch buffers of a metered launch, which never
// outlive the launch, whose stream holds the context for them. Made into
// the absent event `out` with timing disabled (untouched on failure);
// destroyed like any event, then the borrowed reference is given up. An
// absent event is left alone.
Result<void, DriverError> new_event_borrowing_context(const CudaContext& ctx, CudaEvent& out);
void destroy_event_borrowing_context(CudaEvent& event) noexcept;
}  // namespace detail

// A typed device buffer owned by one stream (operations in slice.h). Owns
// its device memory and its events; moved, never copied. An empty
// (moved-from or default) buffer has no stream and releases nothing.
template <class T>
struct CudaSlice {
  Arc<CudaStream> stream;
  uint64_t device_ptr = 0;
  uint64_t len = 0;
  CudaEvent read_event;
  CudaEvent write_event;

  CudaSlice() = default;
  // A buffer without events (they are set afterwards when tracking is on).
  CudaSlice(Arc<CudaStream> s, uint64_t ptr, uint64_t n)
      : stream(std::move(s)), device_ptr(ptr), len(n) {}
  CudaSlice(Arc<CudaStream> s, uint64_t ptr, uint64_t n, CudaEvent read, CudaEvent write)
      : stream(std::move(s)), device_ptr(ptr), len(n), read_event(std::move(read)),
        write_event(std::move(write)) {}
  CudaSlice(const CudaSlice&) = delete;
  CudaSlice& operator=(const CudaSlice&) = delete;
  CudaSlice(CudaSlice&& o) noexcept
      : stream(std::move(o.stream)), device_ptr(std::exchange(o.device_ptr, 0)),
        len(std::exchange(o.len, 0)), read_event(std::move(o.read_event)),
        write_event(std::move(o.write_event)) {}
  CudaSlice& operator=(CudaSlice&& o) noexcept {
    if (this != &o) {
      release();
      stream = std::move(o.stream);
      device_ptr = std::exchange(o.device_ptr, 0);
      len = std::exchange(o.len, 0);
      read_event = std::move(o.read_event);
      write_event = std::move(o.write_event);
    }
    return *this;
  }
  ~CudaSlice() { release(); }

  uint64_t num_bytes() const { return len * sizeof(T); }

 private:
  // Waits, frees and uncounts (unmetered helper), then drops the read
  // event, the write event and the stream reference, in that order.
  void release() noexcept {
    if (!stream) return;
    detail::release_device_buffer(*stream, device_ptr, len * sizeof(T), read_event, write_event);
    { CudaEvent released(std::move(read_event)); }
    { CudaEvent released(std::move(write_event)); }
    stream.reset();
    device_ptr = 0;
    len = 0;
  }
};

static_assert(offsetof(CudaContext, context_handle) == 0);
static_assert(offsetof(CudaContext, device_ordinal) == 8);
static_assert(offsetof(CudaContext, stream_count) == 16);
static_assert(offsetof(CudaContext, device_memory_limit) == 24);
static_assert(offsetof(CudaContext, device_memory_in_use) == 32);
static_assert(offsetof(CudaContext, host_memory_in_use) == 56);
static_assert(offsetof(CudaContext, device_handle) == 80);
static_assert(offsetof(CudaContext, pending_error) == 84);
static_assert(offsetof(CudaContext, event_tracking_enabled) == 88);
static_assert(offsetof(CudaContext, memory_tracking_enabled) == 89);
static_assert(offsetof(CudaContext, supports_async_alloc) == 90);
static_assert(sizeof(CudaContext) == 96);
static_assert(offsetof(Shared<CudaContext>, value) == 16);

static_assert(offsetof(CudaStream, context) == 0);
static_assert(offsetof(CudaStream, stream_handle) == 8);
static_assert(offsetof(CudaStream, fuel_check_mark) == 16);
static_assert(sizeof(CudaStream) == 24);

static_assert(offsetof(CudaEvent, context) == 0);
static_assert(offsetof(CudaEvent, event_handle) == 8);
static_assert(sizeof(CudaEvent) == 16);

static_assert(offsetof(CudaModule, context) == 0);
static_assert(offsetof(CudaModule, module_handle) == 8);
static_assert(sizeof(CudaModule) == 16);

static_assert(offsetof(CudaSlice<float>, stream) == 0);
static_assert(offsetof(CudaSlice<float>, device_ptr) == 8);
static_assert(offsetof(CudaSlice<float>, len) == 16);
static_assert(offsetof(CudaSlice<float>, read_event) == 24);
static_assert(offsetof(CudaSlice<float>, write_event) == 40);
static_assert(sizeof(CudaSlice<float>) == 56);

}  // namespace gantry
