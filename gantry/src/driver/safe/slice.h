// Device buffers (CudaSlice<T>) and the copies between host and device.
//
// These templates are instantiated in the code that uses them, so inside
// the plug-in they carry its fuel metering; the work that is the context's
// or the driver's (limit check, counting, driver calls, event waits) lives
// in small unmetered helpers (slice.cpp, core.cpp, result.cpp).
//
// Ordering: every buffer made while event tracking is on has a read and a
// write event. In multi-stream mode an access waits for the events of the
// earlier conflicting accesses (a read waits for the last write; a write
// for the last read and write) and records its own event when its guard
// ends. Waits and guards never fail towards the caller: their errors are
// parked in the context.
//
// Memory tracking: while the context tracks memory, an allocation that
// would take its count above a nonzero limit ends the process with exit
// status 82, printing nothing; every tracked allocation is counted in the
// context (under its rwlock) and in __gantry_device_memory_used.
//
// Thread-safety: buffers may be used from several threads and streams of
// one context; a single buffer is not synchronised against concurrent
// moves. Lifetime: a buffer keeps its stream (and so its context) alive.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/panic.h"

namespace gantry {

namespace detail {
// Ends the process with status 82 when `ctx` tracks memory under a nonzero
// limit and `bytes` more would exceed it.
void check_device_memory_limit(const CudaContext& ctx, uint64_t bytes);
// Counts `bytes` of a new allocation when `ctx` tracks memory.
void count_device_allocation(const CudaContext& ctx, uint64_t bytes);
// Allocates `bytes` on `stream` (stream-ordered when the device supports it).
Result<CUdeviceptr, DriverError> allocate_device_bytes(const CudaStream& stream, uint64_t bytes);
// `stream` waits for `event` when it is present; failures are parked.
void wait_parked(const CudaStream& stream, const CudaEvent& event) noexcept;
Result<void, DriverError> memset_zero(const CudaStream& stream, uint64_t device_ptr,
                                      uint64_t bytes);
Result<void, DriverError> copy_host_to_device(const CudaStream& stream, uint64_t device_ptr,
                                              const void* src, uint64_t bytes);
Result<void, DriverError> copy_device_to_host(const CudaStream& stream, void* dst,
                                              uint64_t device_ptr, uint64_t bytes);
}  // namespace detail

// A device address for a kernel or copy that reads `buffer` on `stream`,
// and the guard that records the buffer's read event when it ends.
template <class T>
std::pair<uint64_t, SyncOnDrop> read_access(const CudaSlice<T>& buffer, const CudaStream& stream) {
  if (stream.context->is_in_multi_stream_mode()) detail::wait_parked(stream, buffer.write_event);
  return {buffer.device_ptr, SyncOnDrop::record_event(&buffer.read_event, stream)};
}

// The same for work that writes `buffer`; the guard records its write event.
template <class T>
std::pair<uint64_t, SyncOnDrop> write_access(CudaSlice<T>& buffer, const CudaStream& stream) {
  if (stream.context->is_in_multi_stream_mode()) {
    detail::wait_parked(stream, buffer.read_event);
    detail::wait_parked(stream, buffer.write_event);
  }
  return {buffer.device_ptr, SyncOnDrop::record_event(&buffer.write_event, stream)};
}

namespace detail {

// The steps of the buffer operations below on a buffer built in place by
// the caller, so that no buffer, event or result is moved on the way.
// On failure `out` keeps what it owns so far and the caller's release of
// it is the operation's cleanup.

// Allocates `n` elements into the empty buffer `out`, with events when the
// context tracks them.
template <class T>
Result<void, DriverError> alloc_in(CudaSlice<T>& out, const Arc<CudaStream>& stream, uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T>, "device buffers hold plain values");
  const CudaContext& ctx = *stream->context;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, uint64_t{sizeof(T)}, &bytes)) {
    // No device holds 2^64 bytes: beyond any limit, and out of memory
    // otherwise. (A wrapped size would make a buffer smaller than its len.)
    check_device_memory_limit(ctx, UINT64_MAX);
    return Err(DriverError(2));
  }
  check_device_memory_limit(ctx, bytes);
  if (auto r = ctx.bind_to_thread(); !r) return r;
  auto ptr = allocate_device_bytes(*stream, bytes);
  if (!ptr) return Err(ptr.error());
  count_device_allocation(ctx, bytes);
  // From here the memory is owned by the buffer, so an event failure below
  // frees and uncounts it again, after the event made so far is gone.
  out.stream = stream.clone();
  out.device_ptr = ptr.value();
  out.len = n;
  if (ctx.is_event_tracking()) {
    if (auto r = ctx.new_event_in(out.read_event); !r) return r;
    if (auto r = ctx.new_event_in(out.write_event); !r) {
      CudaEvent made(std::move(out.read_event));  // released before the memory
      return r;
    }
  }
  return {};
}

// The scratch buffers of a metered launch (one element each), with the
// driver work of alloc_in and of a buffer's release, but borrowing the
// launch's stream, and the events its context, instead of counting
// references (slice.cpp). A buffer made by alloc_borrowing_stream must be
// released by release_borrowing_stream before its destructor runs (which
// then finds it empty); release_borrowing_stream leaves an empty buffer
// alone.
Result<void, DriverError> alloc_borrowing_stream(CudaSlice<uint64_t>& out,
                                                 const Arc<CudaStream>& stream);
void release_borrowing_stream(CudaSlice<uint64_t>& buffer) noexcept;

// Queues a zero fill of all of `buffer` on `stream`.
template <class T>
Result<void, DriverError> fill_zeros(CudaSlice<T>& buffer, const CudaStream& stream) {
  auto [ptr, guard] = write_access(buffer, stream);
  return memset_zero(stream, ptr, buffer.num_bytes());
}

// Copies `src` to the start of `buffer`.
template <class T>
Result<void, DriverError> copy_in(CudaSlice<T>& buffer, const CudaStream& stream,
                                  std::span<const T> src) {
  if (!(buffer.len >= src.size())) zor::panic("assertion failed: dst.len() >= src.len()");
  auto [ptr, guard] = write_access(buffer, stream);
  return copy_host_to_device(stream, ptr, src.data(), src.size() * sizeof(T));
}

// Copies all of `buffer` to `dst` (room for buffer.len elements).
template <class T>
Result<void, DriverError> copy_out(const CudaSlice<T>& buffer, const CudaStream& stream, T* dst) {
  auto [ptr, guard] = read_access(buffer, stream);
  return copy_device_to_host(stream, dst, ptr, buffer.len * sizeof(T));
}

}  // namespace detail

// A buffer of `n` elements with unspecified contents.
template <class T>
Result<CudaSlice<T>, DriverError> alloc(const Arc<CudaStream>& stream, uint64_t n) {
  Result<CudaSlice<T>, DriverError> out(std::in_place);
  if (auto r = detail::alloc_in(out.value(), stream, n); !r) out = Err(r.error());
  return out;
}

// A buffer of `n` zero elements (the fill is queued on `stream`).
template <class T>
Result<CudaSlice<T>, DriverError> alloc_zeros(const Arc<CudaStream>& stream, uint64_t n) {
  Result<CudaSlice<T>, DriverError> out(std::in_place);
  Result<void, DriverError> r = detail::alloc_in(out.value(), stream, n);
  if (r) r = detail::fill_zeros(out.value(), *stream);
  if (!r) out = Err(r.error());  // the buffer is released here
  return out;
}

// A new buffer holding a copy of `src`. The host data may be reused as
// soon as this returns.
template <class T>
Result<CudaSlice<T>, DriverError> memcpy_stod(const Arc<CudaStream>& stream,
                                             std::span<const T> src) {
  Result<CudaSlice<T>, DriverError> out(std::in_place);
  Result<void, DriverError> r = detail::alloc_in(out.value(), stream, src.size());
  if (r) r = detail::copy_in(out.value(), *stream, src);
  if (!r) out = Err(r.error());  // the buffer is released here
  return out;
}

// The contents of `buffer`, copied back on `stream` into a new vector.
template <class T>
Result<std::vector<T>, DriverError> memcpy_dtov(const Arc<CudaStream>& stream,
                                               const CudaSlice<T>& buffer) {
  Result<std::vector<T>, DriverError> out(std::in_place);
  std::vector<T>& v = out.value();
  if (buffer.len > v.max_size()) zor::panic("capacity overflow");
  v.resize(buffer.len);
  if (auto r = detail::copy_out(buffer, *stream, v.data()); !r) out = Err(r.error());
  return out;
}

}  // namespace gantry
