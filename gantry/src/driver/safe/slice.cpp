// The unmetered steps of the buffer operations in slice.h.
#include "gantry/src/driver/safe/slice.h"

#include <unistd.h>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/driver_call.h"
#include "gantry/src/lib/rtsig_fuel.h"
#include "gantry/src/sync/rwlock.h"
#include "support/panic.h"

namespace gantry::detail {

namespace res = driver::result;
namespace sys = driver::sys;

namespace {
constexpr int kMemoryLimitExitStatus = 82;

// Each guard on the in-use count is tested for poison before its value is read or changed, and
// ends here if it is.
[[noreturn]] void panic_poisoned() { zor::panic_unexpected_error("PoisonError { .. }"); }

// CudaContext::is_memory_tracking, read here without a call: every buffer
// asks it on the way in and out.
bool tracks_memory(const CudaContext& ctx) {
  return ctx.memory_tracking_enabled.load(std::memory_order_acquire) != 0;
}
}  // namespace

// Only tests. The count itself moves later, in count_device_allocation, once the driver has
// delivered the memory.
void check_device_memory_limit(const CudaContext& ctx, uint64_t bytes) {
  if (!tracks_memory(ctx)) return;
  const uint64_t limit = ctx.device_memory_limit.load(std::memory_order_acquire);
  // A limit of 0 means no limit, so the lock is not taken.
  if (limit == 0) return;
  bool exceeded;
  {
    sync::ReadGuard g(ctx.device_memory_in_use);
    if (g.poisoned()) panic_poisoned();
    // Reaching the limit exactly is allowed: with 900 in use and a limit of 1000, a request for
    // 100 passes and one for 101 exits.
    uint64_t total = 0;
    // A sum that does not fit in 64 bits is beyond any limit.
    exceeded = __builtin_add_overflow(g.value(), bytes, &total) || total > limit;
  }
  // Nothing buffered may be printed: leave without running exit handlers.
  if (exceeded) _exit(kMemoryLimitExitStatus);
}

// Call only after the allocation succeeded, so that a failed one leaves both counters as they
// were. release_device_buffer takes the same bytes off again.
void count_device_allocation(const CudaContext& ctx, uint64_t bytes) {
  if (!tracks_memory(ctx)) return;
  {
    sync::WriteGuard g(ctx.device_memory_in_use);
    if (g.poisoned()) panic_poisoned();
    g.value() += bytes;
  }
  RTSigFuel::add_device_memory_used(bytes);
}

Result<CUdeviceptr, DriverError> allocate_device_bytes(const CudaStream& stream, uint64_t bytes) {
  // The stream-ordered path makes the memory usable by work queued later on this stream; the
  // fallback takes no stream at all.
  if (stream.context->supports_async_alloc != 0) {
    CUdeviceptr ptr = 0;
    const CUresult status = sys::cuMemAllocAsync(&ptr, bytes, stream.stream_handle);
    if (status != 0) return Err(DriverError(static_cast<uint32_t>(status)));
    return ptr;
  }
  return res::malloc_sync(bytes);
}

// An absent event leaves nothing to wait for. Being noexcept, this can serve release paths, which
// have no caller to hand an error to.
void wait_parked(const CudaStream& stream, const CudaEvent& event) noexcept {
  if (!event.present()) return;
  stream.context->park_error(stream.wait(event));
}

Result<void, DriverError> memset_zero(const CudaStream& stream, uint64_t device_ptr,
                                      uint64_t bytes) {
  // The fill works in single bytes, so the length is a byte count, not an element count.
  return status_result(sys::cuMemsetD8Async(device_ptr, 0, bytes, stream.stream_handle));
}

Result<void, DriverError> copy_host_to_device(const CudaStream& stream, uint64_t device_ptr,
                                              const void* src, uint64_t bytes) {
  return status_result(sys::cuMemcpyHtoDAsync_v2(device_ptr, src, bytes, stream.stream_handle));
}

Result<void, DriverError> copy_device_to_host(const CudaStream& stream, void* dst,
                                              uint64_t device_ptr, uint64_t bytes) {
  return status_result(sys::cuMemcpyDtoHAsync_v2(dst, device_ptr, bytes, stream.stream_handle));
}

// The order matters: the waits are queued on the stream first, so the free queued behind them on
// that stream cannot overtake work still using the memory.
void release_device_buffer(const CudaStream& stream, uint64_t device_ptr, uint64_t bytes,
                           const CudaEvent& read_event, const CudaEvent& write_event) noexcept {
  const CudaContext& ctx = *stream.context;
  // Let pending reads and writes finish before the memory goes, on every
  // stream (single-stream mode included).
  wait_parked(stream, read_event);
  wait_parked(stream, write_event);
  // A failed free is parked and the uncounting below still goes ahead.
  ctx.park_error(status_result(sys::cuMemFreeAsync(device_ptr, stream.stream_handle)));
  if (!tracks_memory(ctx)) return;
  uint64_t counted;
  {
    // This guard's block closes before the write guard is taken, since a writer waits for readers
    // to leave and would wait on its own thread.
    sync::ReadGuard g(ctx.device_memory_in_use);
    if (g.poisoned()) panic_poisoned();
    counted = g.value();
  }
  // A count of 0 means this buffer predates tracking: it was never counted.
  if (counted == 0) return;
  {
    sync::WriteGuard g(ctx.device_memory_in_use);
    if (g.poisoned()) panic_poisoned();
    g.value() -= bytes;
  }
  RTSigFuel::remove_device_memory_used(bytes);
}

Result<void, DriverError> alloc_borrowing_stream(CudaSlice<uint64_t>& out,
                                                 const Arc<CudaStream>& stream) {
  const CudaContext& ctx = *stream->context;
  constexpr uint64_t kBytes = sizeof(uint64_t);
  check_device_memory_limit(ctx, kBytes);
  if (auto r = ctx.bind_to_thread(); !r) return r;
  auto ptr = allocate_device_bytes(*stream, kBytes);
  if (!ptr) return Err(ptr.error());
  count_device_allocation(ctx, kBytes);
  // Takes the stream's block without adding a reference, so the caller's Arc must outlive the
  // buffer. A set stream also marks the buffer as owning memory: failures before this line leave
  // nothing to release, later ones rely on release_borrowing_stream to free and uncount the 8
  // bytes.
  out.stream = Arc<CudaStream>::adopt(stream.block());
  out.device_ptr = ptr.value();
  out.len = 1;
  if (ctx.is_event_tracking()) {
    if (auto r = new_event_borrowing_context(ctx, out.read_event); !r) return r;
    if (auto r = new_event_borrowing_context(ctx, out.write_event); !r) {
      destroy_event_borrowing_context(out.read_event);  // released before the memory
      return r;
    }
  }
  return {};
}

void release_borrowing_stream(CudaSlice<uint64_t>& buffer) noexcept {
  if (!buffer.stream) return;
  // Comes first because it still needs the events, the stream and len, from which num_bytes() is
  // worked out; the lines below then dismantle them.
  release_device_buffer(*buffer.stream, buffer.device_ptr, buffer.num_bytes(), buffer.read_event,
                        buffer.write_event);
  destroy_event_borrowing_context(buffer.read_event);
  destroy_event_borrowing_context(buffer.write_event);
  (void)buffer.stream.into_raw();
  buffer.device_ptr = 0;
  buffer.len = 0;
}

}  // namespace gantry::detail
