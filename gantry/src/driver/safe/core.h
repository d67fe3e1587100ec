// Contexts, streams and events: the objects every GPU operation goes
// through, and their conventions.
//
// - Check: operations that "check" first take the context's pending error
//   (exchange with 0) and report it, doing nothing else.
// - Bind: the context is made current on the calling thread before driver
//   calls (the driver's current context is per thread).
// - Parking: releases and scope guards cannot return errors; they store
//   them in the context's pending_error (the last one wins) for the next
//   checking operation on that context.
// - Multi-stream mode: while streams made by new_stream or fork are alive
//   (stream_count > 0) buffers order their accesses with events.
//
// The member operations of CudaContext, CudaStream and CudaEvent are
// declared with their memory forms in layout.h; this header adds the ones
// that need a counted reference to hand out, the SyncOnDrop guard, and the
// graph, external-memory and profiler wrappers.
//
// Thread-safety: contexts and streams are shared between threads; counters
// and switches are atomics, the byte counts sit behind their own rwlocks,
// and no lock is held across a driver call.
#pragma once

#include <optional>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"

namespace gantry {

// The driver's default stream of `ctx` (null handle), no driver call.
Arc<CudaStream> default_stream(const Arc<CudaContext>& ctx);
// Like default_stream, but launches on it run the metered-launch protocol.
Arc<CudaStream> fuel_check_stream(const Arc<CudaContext>& ctx);
// A new non-blocking stream; the first one switches the context into
// multi-stream mode (synchronising it first when event tracking is on).
Result<Arc<CudaStream>, DriverError> new_stream(const Arc<CudaContext>& ctx);
// A new non-blocking stream that starts after the work queued on `stream`.
Result<Arc<CudaStream>, DriverError> fork(const Arc<CudaStream>& stream);

// Scope guard run when a buffer access ends: records an event on a stream,
// or synchronises a stream. Failures are parked in the stream's context.
// Borrowed pointers: the event and stream must outlive the guard.
class SyncOnDrop {
 public:
  // Records `event` (if non-null and present) on `stream` at scope end.
  static SyncOnDrop record_event(const CudaEvent* event, const CudaStream& stream) noexcept {
    return SyncOnDrop(event, &stream, true);
  }
  // Synchronises `stream` (if non-null) at scope end.
  static SyncOnDrop sync(const CudaStream* stream) noexcept {
    return SyncOnDrop(nullptr, stream, false);
  }

  SyncOnDrop(const SyncOnDrop&) = delete;
  SyncOnDrop& operator=(const SyncOnDrop&) = delete;
  SyncOnDrop(SyncOnDrop&& o) noexcept
      : event_(std::exchange(o.event_, nullptr)),
        stream_(std::exchange(o.stream_, nullptr)),
        record_(o.record_) {}
  SyncOnDrop& operator=(SyncOnDrop&&) = delete;
  // A moved-from guard does nothing, and says so inline.
  ~SyncOnDrop() {
    if (stream_ != nullptr) run();
  }

 private:
  SyncOnDrop(const CudaEvent* e, const CudaStream* s, bool record) noexcept
      : event_(e), stream_(s), record_(record) {}
  void run() noexcept;

  const CudaEvent* event_;
  const CudaStream* stream_;
  bool record_;
};

// A graph captured on a stream and instantiated; launches on that stream.
class CudaGraph {
 public:
  CudaGraph(CUgraph graph, CUgraphExec exec, Arc<CudaStream> stream)
      : graph_(graph), exec_(exec), stream_(std::move(stream)) {}
  CudaGraph(const CudaGraph&) = delete;
  CudaGraph& operator=(const CudaGraph&) = delete;
  CudaGraph(CudaGraph&& o) noexcept
      : graph_(std::exchange(o.graph_, nullptr)),
        exec_(std::exchange(o.exec_, nullptr)),
        stream_(std::move(o.stream_)) {}
  CudaGraph& operator=(CudaGraph&&) = delete;
  ~CudaGraph();  // destroys exec and graph, failures parked

  Result<void, DriverError> launch() const;

 private:
  CUgraph graph_;
  CUgraphExec exec_;
  Arc<CudaStream> stream_;
};

// Ends capture on `stream`; no graph when the driver captured none.
Result<std::optional<CudaGraph>, DriverError> end_capture(const Arc<CudaStream>& stream,
                                                          unsigned long long instantiate_flags);

// Profiler collection for the duration of the guard.
class Profiler {
 public:
  Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  Profiler(Profiler&& o) noexcept : ctx_(std::move(o.ctx_)) {}
  Profiler& operator=(Profiler&&) = delete;
  ~Profiler();  // stops collection, a failure parked in the context

 private:
  friend Result<Profiler, DriverError> profiler_start(const Arc<CudaContext>& ctx);
  explicit Profiler(Arc<CudaContext> ctx) : ctx_(std::move(ctx)) {}
  Arc<CudaContext> ctx_;
};

// Checks and binds `ctx`, then starts profiler collection.
Result<Profiler, DriverError> profiler_start(const Arc<CudaContext>& ctx);
// Checks and binds `ctx`, then stops profiler collection.
Result<void, DriverError> profiler_stop(const CudaContext& ctx);

}  // namespace gantry
