// Streams and events of the simulated device, on the queues of
// scheduler.h: a stream is a queue, an event is a point in one.
#include "simdevice/src/entry_points.h"
#include "simdevice/src/scheduler.h"
#include "simdevice/src/state.h"

namespace simdevice {
namespace {

constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;
constexpr unsigned int kEventDisableTiming = 2;
constexpr unsigned int kStreamNonBlocking = 1;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The caller holds Scheduler::mu.
CUresult find_event(State& s, CUevent event, Event** out) {
  if (CUresult r = need_init(s)) return r;
  Event* e = s.events.find(event);
  if (e == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  *out = e;
  return CUDA_SUCCESS;
}

bool event_done(const Event& e) { return e.queue == nullptr || e.queue->completed >= e.ticket; }

CUresult create_stream(CUstream* phstream, unsigned int flags, int priority) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  if (phstream == nullptr || flags > 1) return CUDA_ERROR_INVALID_VALUE;
  if (priority > kLeastPriority) priority = kLeastPriority;
  if (priority < kGreatestPriority) priority = kGreatestPriority;
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  std::shared_ptr<Queue> queue = sc.new_queue(ctx, (flags & kStreamNonBlocking) == 0);
  Stream* st = nullptr;
  CUstream h = s.streams.add_in_place<CUstream>(&st);
  st->context = ctx;
  st->flags = flags;
  st->priority = priority;
  st->id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
  st->queue = std::move(queue);
  *phstream = h;
  return CUDA_SUCCESS;
}

// Read-only queries of a stream (the default streams have flags 0,
// priority 0 and id 0).
template <class F>
CUresult with_stream(CUstream stream, F&& f) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  const std::shared_ptr<Queue>* owner = nullptr;
  if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  const std::shared_ptr<Queue>& q = *owner;
  static const Stream kDefault{};
  const Stream* st = reinterpret_cast<uintptr_t>(stream) <= 2 ? nullptr : s.streams.find(stream);
  Stream view = st != nullptr ? *st : kDefault;
  view.context = q->context;
  return f(view);
}

CUresult record(CUevent event, CUstream stream, unsigned int flags) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  Event* e = nullptr;
  if (CUresult r = find_event(s, event, &e)) return r;
  const std::shared_ptr<Queue>* owner = nullptr;
  if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  const std::shared_ptr<Queue>& q = *owner;
  if (flags > 1) return CUDA_ERROR_INVALID_VALUE;
  if (q->context != e->context) return CUDA_ERROR_INVALID_HANDLE;
  const bool timing = (e->flags & kEventDisableTiming) == 0;
  std::vector<Dep> deps = sc.implicit_deps(*q);
  uint64_t ticket = 0;
  std::shared_ptr<EventStamp> stamp;
  if (!timing && deps.empty() && !sc.perturbed()) {
    // Complete once the stream has done what it holds now: no task needed.
    ticket = q->submitted;
  } else if (timing && q->idle() && deps.empty() && !sc.perturbed()) {
    // Nothing queued before it: the event completes now.
    stamp = std::make_shared<EventStamp>();
    stamp->ns.store(now_ns(), std::memory_order_relaxed);
    ticket = q->completed;
  } else {
    // Only timing events are ever measured (cuEventElapsedTime refuses the
    // others), so only they need the clock read.
    if (timing) stamp = std::make_shared<EventStamp>();
    ticket = sc.push(lock, q, Task([stamp] {
                       if (stamp) stamp->ns.store(now_ns(), std::memory_order_relaxed);
                       return CUresult{CUDA_SUCCESS};
                     }),
                     std::move(deps));
  }
  // push never releases the lock, so `e` is still where it was.
  e->recorded = true;
  if (e->queue != q) e->queue = q;  // re-recording on one stream takes no reference
  e->ticket = ticket;
  if (stamp != nullptr || e->stamp != nullptr) e->stamp = std::move(stamp);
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
  if (CUresult r = need_init(s)) return r;
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  // As the driver does: the call returns at once, and work already queued
  // on the stream still runs to its end. Destroying works even after the
  // stream's context was released, so that teardown in any order leaves
  // nothing behind.
  Stream* st = s.streams.find(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  sc.release(st->queue);
  s.streams.erase(stream);
  return CUDA_SUCCESS;
}

CUresult impl::cuStreamQuery(CUstream stream) {
  State& s = state();
  Scheduler& sc = scheduler();
  Scheduler::Lock lock(sc.mu);
  sc.host_step(lock);  // perturbed: a query is the host's progress too
  const std::shared_ptr<Queue>* owner = nullptr;
  if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  const std::shared_ptr<Queue>& q = *owner;
  if (!q->idle()) return CUDA_ERROR_NOT_READY;
  return sc.take_error(*q);
}

CUresult impl::cuStreamSynchronize(CUstream stream) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  const std::shared_ptr<Queue>* owner = nullptr;
  if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  std::shared_ptr<Queue> q = *owner;  // kept across the wait
  sc.wait(lock, q, q->submitted);
  return sc.take_error(*q);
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
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  const std::shared_ptr<Queue>* owner = nullptr;
  if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  const std::shared_ptr<Queue>& q = *owner;
  Event* e = nullptr;
  if (CUresult r = find_event(s, event, &e)) return r;
  if (flags > 1) return CUDA_ERROR_INVALID_VALUE;
  // Nothing to wait for: never recorded, already complete, or recorded on
  // this stream (its own order covers it).
  if (event_done(*e) || e->queue == q) return CUDA_SUCCESS;
  Dep dep{e->queue, e->ticket};
  if (stream_mode(s) == StreamMode::kInline) {
    // Work runs at once here, so the stream waits by the host waiting.
    sc.wait(lock, dep.queue, dep.ticket);
    return CUDA_SUCCESS;
  }
  std::vector<Dep> deps = sc.implicit_deps(*q);
  deps.push_back(std::move(dep));
  sc.push(lock, q, Task([] { return CUresult{CUDA_SUCCESS}; }), std::move(deps));
  return CUDA_SUCCESS;
}

// Host functions run in stream order on a worker (in inline mode at once);
// the driver forbids them to call it.
CUresult impl::cuLaunchHostFunc(CUstream stream, CUhostFn fn, void* user_data) {
  if (fn == nullptr) {
    // The stream is still checked first.
    State& s = state();
    Scheduler& sc = scheduler();
    std::lock_guard lock(sc.mu);
    const std::shared_ptr<Queue>* q = nullptr;
    if (CUresult r = sc.queue_of(s, stream, &q)) return r;
    return CUDA_ERROR_INVALID_VALUE;
  }
  CUresult r = submit(stream, Task([fn, user_data] {
                        fn(user_data);
                        return CUresult{CUDA_SUCCESS};
                      }),
                      Submit::kQueued);
  return r;
}

CUresult impl::cuStreamAddCallback(CUstream stream, CUstreamCallback callback, void* user_data,
                                   unsigned int flags) {
  if (callback == nullptr || flags != 0) {
    State& s = state();
    Scheduler& sc = scheduler();
    std::lock_guard lock(sc.mu);
    const std::shared_ptr<Queue>* q = nullptr;
    if (CUresult r = sc.queue_of(s, stream, &q)) return r;
    return CUDA_ERROR_INVALID_VALUE;
  }
  return submit(stream, Task([stream, callback, user_data] {
                  callback(stream, CUDA_SUCCESS, user_data);
                  return CUresult{CUDA_SUCCESS};
                }),
                Submit::kQueued);
}

// ---- Events ---------------------------------------------------------------------

CUresult impl::cuEventCreate(CUevent* phevent, unsigned int flags) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  // Defined flags: blocking sync 1, disable timing 2, interprocess 4 (which
  // requires disable timing).
  if (phevent == nullptr || flags > 7 || ((flags & 4) != 0 && (flags & 2) == 0))
    return CUDA_ERROR_INVALID_VALUE;
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  Event* e = nullptr;
  *phevent = s.events.add_in_place<CUevent>(&e);
  e->context = ctx;
  e->flags = flags;
  return CUDA_SUCCESS;
}

CUresult impl::cuEventRecord(CUevent event, CUstream stream) { return record(event, stream, 0); }

CUresult impl::cuEventRecordWithFlags(CUevent event, CUstream stream, unsigned int flags) {
  return record(event, stream, flags);
}

CUresult impl::cuEventQuery(CUevent event) {
  State& s = state();
  Scheduler& sc = scheduler();
  Scheduler::Lock lock(sc.mu);
  sc.host_step(lock);  // perturbed: a query is the host's progress too
  Event* e = nullptr;
  if (CUresult r = find_event(s, event, &e)) return r;
  if (!event_done(*e)) return CUDA_ERROR_NOT_READY;
  return e->queue != nullptr ? sc.take_error(*e->queue) : CUDA_SUCCESS;
}

CUresult impl::cuEventSynchronize(CUevent event) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  Event* e = nullptr;
  if (CUresult r = find_event(s, event, &e)) return r;
  if (e->queue == nullptr) return CUDA_SUCCESS;
  std::shared_ptr<Queue> q = e->queue;
  sc.wait(lock, q, e->ticket);
  return sc.take_error(*q);
}

CUresult impl::cuEventDestroy_v2(CUevent event) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  // As the driver does: an event still pending is destroyed at once; the
  // work it marks runs on.
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  return s.events.erase(event) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult impl::cuEventElapsedTime(float* milliseconds, CUevent start, CUevent end) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  if (milliseconds == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Event* a = nullptr;
  Event* b = nullptr;
  if (CUresult r = find_event(s, start, &a)) return r;
  if (CUresult r = find_event(s, end, &b)) return r;
  // Timing needs both events recorded and created with timing enabled.
  if (!a->recorded || !b->recorded || (a->flags & kEventDisableTiming) != 0 ||
      (b->flags & kEventDisableTiming) != 0)
    return CUDA_ERROR_INVALID_HANDLE;
  if (!event_done(*a) || !event_done(*b)) return CUDA_ERROR_NOT_READY;
  const int64_t ns = b->stamp->ns.load(std::memory_order_relaxed) - a->stamp->ns.load(std::memory_order_relaxed);
  *milliseconds = static_cast<float>(static_cast<double>(ns) / 1e6);
  return CUDA_SUCCESS;
}

}  // namespace simdevice
