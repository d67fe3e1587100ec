// Streams and events of the simulated device. Work runs when it is
// submitted, in submission order, which is one valid schedule of stream
// semantics: a stream is always idle and an event is complete as soon as
// it is recorded.
#include "simdevice/src/entry_points.h"
#include "simdevice/src/state.h"

namespace simdevice {
namespace {

constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;
constexpr unsigned int kEventDisableTiming = 2;

// The context a stream handle belongs to, or an error for a bad handle.
CUresult stream_context(State& s, CUstream stream, CUcontext* ctx) { return resolve_stream(s, stream, ctx); }

CUresult find_event(State& s, CUevent event, Event** out) {
  if (CUresult r = need_init(s)) return r;
  Event* e = s.events.find(event);
  if (e == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  *out = e;
  return CUDA_SUCCESS;
}

CUresult create_stream(CUstream* phstream, unsigned int flags, int priority) {
  State& s = state();
  std::lock_guard lock(s.mu);
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  if (phstream == nullptr || flags > 1) return CUDA_ERROR_INVALID_VALUE;
  if (priority > kLeastPriority) priority = kLeastPriority;
  if (priority < kGreatestPriority) priority = kGreatestPriority;
  Stream st{ctx, flags, priority, 0};
  CUstream h = s.streams.add<CUstream>(st);
  s.streams.find(h)->id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
  *phstream = h;
  return CUDA_SUCCESS;
}

// Read-only queries of a created stream (the default stream has flags 0,
// priority 0 and id 0).
template <class F>
CUresult with_stream(CUstream stream, F&& f) {
  State& s = state();
  std::lock_guard lock(s.mu);
  CUcontext ctx = nullptr;
  if (CUresult r = stream_context(s, stream, &ctx)) return r;
  static const Stream kDefault{};
  const Stream* st = s.streams.find(stream);
  Stream view = st != nullptr ? *st : kDefault;
  view.context = ctx;
  return f(view);
}

CUresult record(CUevent event, CUstream stream, unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Event* e = nullptr;
  if (CUresult r = find_event(s, event, &e)) return r;
  CUcontext ctx = nullptr;
  if (CUresult r = stream_context(s, stream, &ctx)) return r;
  if (flags > 1) return CUDA_ERROR_INVALID_VALUE;
  if (ctx != e->context) return CUDA_ERROR_INVALID_HANDLE;
  e->recorded = true;
  // Only timing events are ever measured (cuEventElapsedTime refuses the
  // others), so only they need the clock read.
  if ((e->flags & kEventDisableTiming) == 0) e->when = std::chrono::steady_clock::now();
  return CUDA_SUCCESS;
}

}  // namespace

// ---- Streams --------------------------------------------------------------------

CUresult impl::cuStreamCreate(CUstream* phstream, unsigned int flags) {
  return create_stream(phstream, flags, 0);
}

CUresult impl::cuStreamCreateWithPriority(CUstream* phstream, unsigned int flags, int priority) {
  return create_stream(phstream, flags, priority);
}

CUresult impl::cuStreamDestroy_v2(CUstream stream) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  // Destroying works even after the stream's context was released, so
  // that teardown in any order leaves nothing behind.
  return s.streams.erase(stream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult impl::cuStreamQuery(CUstream stream) {
  return with_stream(stream, [](const Stream&) { return CUresult{CUDA_SUCCESS}; });
}

CUresult impl::cuStreamSynchronize(CUstream stream) {
  return with_stream(stream, [](const Stream&) { return CUresult{CUDA_SUCCESS}; });
}

CUresult impl::cuStreamGetFlags(CUstream stream, unsigned int* flags) {
  if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return with_stream(stream, [&](const Stream& st) {
    *flags = st.flags;
    return CUresult{CUDA_SUCCESS};
  });
}

CUresult impl::cuStreamGetPriority(CUstream stream, int* priority) {
  if (priority == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return with_stream(stream, [&](const Stream& st) {
    *priority = st.priority;
    return CUresult{CUDA_SUCCESS};
  });
}

CUresult impl::cuStreamGetId(CUstream stream, unsigned long long* stream_id) {
  if (stream_id == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return with_stream(stream, [&](const Stream& st) {
    *stream_id = st.id & ((uint64_t{1} << 44) - 1);
    return CUresult{CUDA_SUCCESS};
  });
}

CUresult impl::cuStreamGetCtx(CUstream stream, CUcontext* pctx) {
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return with_stream(stream, [&](const Stream& st) {
    *pctx = st.context;
    return CUresult{CUDA_SUCCESS};
  });
}

CUresult impl::cuStreamWaitEvent(CUstream stream, CUevent event, unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = stream_context(s, stream, nullptr)) return r;
  Event* e = nullptr;
  if (CUresult r = find_event(s, event, &e)) return r;
  if (flags > 1) return CUDA_ERROR_INVALID_VALUE;
  // The event's work has already run: nothing to wait for.
  return CUDA_SUCCESS;
}

CUresult impl::cuLaunchHostFunc(CUstream stream, CUhostFn fn, void* user_data) {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (CUresult r = stream_context(s, stream, nullptr)) return r;
    if (fn == nullptr) return CUDA_ERROR_INVALID_VALUE;
  }
  fn(user_data);  // outside the lock: it is the caller's code
  return CUDA_SUCCESS;
}

CUresult impl::cuStreamAddCallback(CUstream stream, CUstreamCallback callback, void* user_data,
                                   unsigned int flags) {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (CUresult r = stream_context(s, stream, nullptr)) return r;
    if (callback == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  }
  callback(stream, CUDA_SUCCESS, user_data);
  return CUDA_SUCCESS;
}

// ---- Events ---------------------------------------------------------------------

CUresult impl::cuEventCreate(CUevent* phevent, unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  // Defined flags: blocking sync 1, disable timing 2, interprocess 4 (which
  // requires disable timing).
  if (phevent == nullptr || flags > 7 || ((flags & 4) != 0 && (flags & 2) == 0))
    return CUDA_ERROR_INVALID_VALUE;
  *phevent = s.events.add<CUevent>(Event{ctx, flags, false, {}});
  return CUDA_SUCCESS;
}

CUresult impl::cuEventRecord(CUevent event, CUstream stream) { return record(event, stream, 0); }

CUresult impl::cuEventRecordWithFlags(CUevent event, CUstream stream, unsigned int flags) {
  return record(event, stream, flags);
}

CUresult impl::cuEventQuery(CUevent event) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Event* e = nullptr;
  return find_event(s, event, &e);
}

CUresult impl::cuEventSynchronize(CUevent event) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Event* e = nullptr;
  return find_event(s, event, &e);
}

CUresult impl::cuEventDestroy_v2(CUevent event) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  return s.events.erase(event) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult impl::cuEventElapsedTime(float* milliseconds, CUevent start, CUevent end) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (milliseconds == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Event* a = nullptr;
  Event* b = nullptr;
  if (CUresult r = find_event(s, start, &a)) return r;
  if (CUresult r = find_event(s, end, &b)) return r;
  // Timing needs both events recorded and created with timing enabled.
  if (!a->recorded || !b->recorded || (a->flags & kEventDisableTiming) != 0 ||
      (b->flags & kEventDisableTiming) != 0)
    return CUDA_ERROR_INVALID_HANDLE;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b->when - a->when).count();
  *milliseconds = static_cast<float>(static_cast<double>(ns) / 1e6);
  return CUDA_SUCCESS;
}

}  // namespace simdevice
