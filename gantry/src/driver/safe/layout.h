// Memory forms of the GPU objects that the host and the plug-in share.
//
// These records are built by the host and read, released and built by the
// plug-in, so each field sits at a fixed offset (static_asserts below).
// Shared objects live in Shared<T> blocks (shared.h). The operations on
// these records (creation, binding, release, ...) are declared in core.h,
// launch.h and slice.h; the destructors declared here run the releases.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gantry/src/driver/sys/types.h"
#include "gantry/src/shared.h"
#include "gantry/src/sync/rwlock_layout.h"

namespace gantry {

struct CudaContext {
  CUcontext context_handle = nullptr;            // retained primary context
  uint64_t device_ordinal = 0;
  std::atomic<uint64_t> stream_count{0};         // > 0: multi-stream mode
  std::atomic<uint64_t> device_memory_limit{0};  // 0: no limit
  RwLockU64 device_memory_in_use;
  RwLockU64 host_memory_in_use;
  CUdevice device_handle = 0;
  std::atomic<uint32_t> pending_error{0};
  std::atomic<uint8_t> event_tracking_enabled{1};
  std::atomic<uint8_t> memory_tracking_enabled{0};
  uint8_t supports_async_alloc = 0;

  CudaContext() = default;
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  ~CudaContext();  // releases the primary context (core.cpp)
};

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
};

// Not shared; an absent event has a null context.
struct CudaEvent {
  Arc<CudaContext> context;
  CUevent event_handle = nullptr;

  CudaEvent() = default;
  CudaEvent(Arc<CudaContext> ctx, CUevent handle)
      : context(std::move(ctx)), event_handle(handle) {}
  CudaEvent(CudaEvent&&) noexcept = default;
  CudaEvent& operator=(CudaEvent&& o) noexcept;  // releases the old event
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;
  ~CudaEvent();  // destroys the event, drops the context (core.cpp)
  bool present() const { return static_cast<bool>(context); }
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

// A typed device buffer owned by one stream (operations in slice.h).
template <class T>
struct CudaSlice {
  Arc<CudaStream> stream;
  uint64_t device_ptr = 0;
  uint64_t len = 0;
  CudaEvent read_event;
  CudaEvent write_event;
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
