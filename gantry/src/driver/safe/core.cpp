/*
 * Binds a context to the calling thread and makes the driver calls behind contexts, streams,
 * events, captured graphs and profiling. Operations that can return a result report failures
 * directly. Destructors and scope guards park theirs in the context's pending_error, where the
 * next check_err takes them, possibly on another thread. Streams and events hold a counted
 * reference to their context, and a graph holds one to its stream, so the primary context is
 * released after the objects that need it. The exception is the pair of borrowing event functions
 * in detail, which must be used together and leave the count alone.
 */
#include "gantry/src/driver/safe/core.h"

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/driver_call.h"
#include "gantry/src/driver/sys/mod.h"
#include "gantry/src/sync/rwlock.h"
#include "support/panic.h"

namespace gantry {

namespace res = driver::result;
namespace sys = driver::sys;
using detail::status_result;

namespace {

constexpr CUdevice_attribute kMemoryPoolsSupported = static_cast<CUdevice_attribute>(115);
constexpr unsigned kBlockingSync = 4;

// Answers a wait or record whose event is absent or belongs to a different context, before any
// bind or driver call is made.
Result<void, DriverError> invalid_context() { return Err(DriverError(201)); }

// bind_to_thread as a driver status (0: bound), for the event paths below,
// which every buffer takes several times: they build a result only when
// something failed.
CUresult bind_status(const CudaContext& ctx) {
  // Binding also takes a parked error, so a nonzero status here may come from an earlier release.
  // Callers treat both alike and skip their own driver call.
  Result<void, DriverError> r = ctx.bind_to_thread();
  return r ? CUresult{0} : static_cast<CUresult>(r.error().status());
}

// Binds `ctx` and creates an event with `flags` (default: timing disabled).
CUresult create_event(const CudaContext& ctx, std::optional<unsigned> flags, CUevent* handle) {
  CUresult status = bind_status(ctx);
  // When the bind fails the driver is not called and `*handle` is not written, so callers
  // initialise it to null.
  if (status == 0) status = sys::cuEventCreate(handle, flags.value_or(res::event::kDisableTiming));
  return status;
}

// Binds the event's context for the release (skipped while an error is
// parked) and destroys the event; failures are parked, the last wins.
void destroy_event(const CudaContext& ctx, CUevent handle) noexcept {
  // Binding would take the parked error out of the context, and this function has no way to return
  // it. Skipping the bind leaves it for an operation that can. The destroy below runs whether or
  // not the bind happened or succeeded.
  if (ctx.pending_error.load(std::memory_order_relaxed) == 0) {
    if (CUresult status = bind_status(ctx)) ctx.park_error(status);
  }
  if (CUresult status = sys::cuEventDestroy_v2(handle)) ctx.park_error(status);
}

// The Shared block `ctx` lives in.
Shared<CudaContext>* block_of(const CudaContext& ctx) {
  // Steps back from the value to the start of its counted block. If `value` sat 16 bytes into the
  // block, a context at 0x1010 would give 0x1000. This holds only for contexts made through Arc,
  // as create does; one on the stack or inside another object has no such block.
  return reinterpret_cast<Shared<CudaContext>*>(reinterpret_cast<char*>(const_cast<CudaContext*>(&ctx)) -
                                                offsetof(Shared<CudaContext>, value));
}

}  // namespace

// ---- CudaContext ---------------------------------------------------------

Result<Arc<CudaContext>, DriverError> CudaContext::create(uint64_t ordinal) {
  // The driver must be initialised before any other driver call, so init comes first here and in
  // device_count.
  if (auto r = res::init(); !r) return Err(r.error());
  auto dev = res::device::get(static_cast<int>(ordinal));
  if (!dev) return Err(dev.error());
  auto handle = res::primary_ctx::retain(dev.value());
  if (!handle) return Err(handle.error());
  auto pools = res::device::get_attribute(dev.value(), kMemoryPoolsSupported);
  if (!pools) {
    // Nothing owns the retained primary context yet: give it back.
    (void)res::primary_ctx::release(dev.value());
    return Err(pools.error());
  }
  Arc<CudaContext> ctx = Arc<CudaContext>::make();
  // Once this handle is set, the destructor gives the primary context back. That is why the failed
  // bind below needs no explicit release, unlike the failed attribute query above.
  ctx->context_handle = handle.value();
  ctx->device_ordinal = ordinal;
  ctx->device_handle = dev.value();
  ctx->supports_async_alloc = pools.value() > 0 ? 1 : 0;
  if (auto r = ctx->bind_to_thread(); !r) return Err(r.error());
  return ctx;
}

Result<int, DriverError> CudaContext::device_count() {
  if (auto r = res::init(); !r) return Err(r.error());
  return res::device::get_count();
}

Result<void, DriverError> CudaContext::check_err() const {
  // Reading 0 is the outcome of an exchange that found nothing; only a
  // parked error needs the read-modify-write (which may still find 0 if
  // another thread took it first).
  if (pending_error.load(std::memory_order_relaxed) == 0) return {};
  // The exchange hands a parked error to exactly one caller. If two threads both saw 201 in the
  // load, one gets 201 and the other gets 0 and carries on.
  uint32_t status = pending_error.exchange(0, std::memory_order_relaxed);
  if (status != 0) return Err(DriverError(status));
  return {};
}

void CudaContext::park_error(uint32_t status) const {
  // Storing 0 would erase an error already parked, which is why destroy_event tests each status
  // before calling this.
  pending_error.store(status, std::memory_order_relaxed);
}

Result<void, DriverError> CudaContext::finish_bind(CUresult status, CUcontext current) const {
  if (status != 0) return status_result(status);
  // Skips the driver call when this context is already current. The null test matters once the
  // handle is cleared: without it, a thread with no current context would compare null with null
  // and count as bound.
  if (current != nullptr && current == context_handle) return {};
  return res::ctx::set_current(context_handle);
}

Result<void, DriverError> CudaContext::bind_after_check() const {
  if (auto r = check_err(); !r) return r;
  CUcontext current = nullptr;
  // The current context is asked for only after the check passes, so a parked error is reported
  // before the driver is touched.
  const CUresult status = sys::cuCtxGetCurrent(&current);
  return finish_bind(status, current);
}

Result<void, DriverError> CudaContext::synchronize() const {
  if (auto r = bind_to_thread(); !r) return r;
  // The driver call takes no context argument and acts on whichever is current, so without the
  // bind it could wait on another context's work.
  return res::ctx::synchronize();
}

Result<void, DriverError> CudaContext::set_blocking_synchronize() const {
  return set_flags(kBlockingSync);
}

Result<void, DriverError> CudaContext::set_flags(unsigned flags) const {
  if (auto r = bind_to_thread(); !r) return r;
  return res::ctx::set_flags(flags);
}

Result<int, DriverError> CudaContext::attribute(CUdevice_attribute attribute) const {
  // Checks without binding, because the query names the device by handle and does not depend on
  // the current context. The name and uuid queries do the same.
  if (auto r = check_err(); !r) return Err(r.error());
  return res::device::get_attribute(device_handle, attribute);
}

Result<std::string, DriverError> CudaContext::name() const {
  if (auto r = check_err(); !r) return Err(r.error());
  return res::device::get_name(device_handle);
}

Result<std::array<uint8_t, 16>, DriverError> CudaContext::uuid() const {
  if (auto r = check_err(); !r) return Err(r.error());
  return res::device::get_uuid(device_handle);
}

void CudaContext::enable_event_tracking() {
  // Relaxed order is enough because the flag publishes no other data, unlike the memory-tracking
  // flag, which announces a limit.
  event_tracking_enabled.store(1, std::memory_order_relaxed);
}
void CudaContext::disable_event_tracking() {
  event_tracking_enabled.store(0, std::memory_order_relaxed);
}
bool CudaContext::is_memory_tracking() const {
  return memory_tracking_enabled.load(std::memory_order_acquire) != 0;
}

// The first limit stays: after a call with 100, a call with 200 returns early and the limit is
// still 100.
void CudaContext::enable_memory_tracking(uint64_t limit) {
  // Publish the limit before the flag, so a reader that sees tracking on
  // (acquire) also sees the limit.
  if (memory_tracking_enabled.load(std::memory_order_acquire) != 0) return;
  device_memory_limit.store(limit, std::memory_order_release);
  memory_tracking_enabled.store(1, std::memory_order_release);
}

uint64_t CudaContext::get_host_memory_usage() const {
  sync::ReadGuard g(host_memory_in_use);
  // Panics instead of returning a count read under a poisoned lock.
  if (g.poisoned()) zor::panic_unexpected_error("PoisonError { .. }");
  return g.value();
}

uint64_t CudaContext::get_device_memory_usage() const {
  sync::ReadGuard g(device_memory_in_use);
  if (g.poisoned()) zor::panic_unexpected_error("PoisonError { .. }");
  return g.value();
}

// Makes a counted reference from a plain one. With a count of 3, adopt leaves it at 3, clone makes
// it 4, and into_raw lets go of `borrowed` without lowering it. If `borrowed` were destroyed
// normally, it would drop a reference that belongs to someone else.
Arc<CudaContext> CudaContext::share() const {
  Arc<CudaContext> borrowed = Arc<CudaContext>::adopt(block_of(*this));
  Arc<CudaContext> copy = borrowed.clone();
  (void)borrowed.into_raw();
  return copy;
}

Result<void, DriverError> CudaContext::new_event_in(CudaEvent& out,
                                                   std::optional<unsigned> flags) const {
  CUevent handle = nullptr;
  if (CUresult status = create_event(*this, flags, &handle)) return status_result(status);
  // `out` is written only after the driver has created the event, so a failure leaves the caller's
  // event as it was and takes no reference.
  out.context = share();
  out.event_handle = handle;
  return {};
}

namespace detail {

Result<void, DriverError> new_event_borrowing_context(const CudaContext& ctx, CudaEvent& out) {
  CUevent handle = nullptr;
  if (CUresult status = create_event(ctx, std::nullopt, &handle)) return status_result(status);
  // Adopts the context without raising its count. The caller must keep the context alive and
  // finish with destroy_event_borrowing_context; an ordinary destroy would drop a reference that
  // was never taken.
  out.context = Arc<CudaContext>::adopt(block_of(ctx));
  out.event_handle = handle;
  return {};
}

void destroy_event_borrowing_context(CudaEvent& event) noexcept {
  if (!event.present()) return;
  // Destroys the event while the context pointer is still usable. The next line then gives the
  // pointer up without lowering the count, mirroring the adopt in new_event_borrowing_context.
  destroy_event(*event.context, std::exchange(event.event_handle, nullptr));
  (void)event.context.into_raw();
}

}  // namespace detail

Result<CudaEvent, DriverError> CudaContext::new_event(std::optional<unsigned> flags) const {
  Result<CudaEvent, DriverError> out(std::in_place);
  if (auto r = new_event_in(out.value(), flags); !r) out = Err(r.error());
  return out;
}

CudaContext::~CudaContext() {
  bind_for_release();
  CUcontext handle = std::exchange(context_handle, nullptr);
  // The driver counts primary contexts per device, so the release takes the device handle and
  // balances the one retain in create.
  if (handle != nullptr) park_error(res::primary_ctx::release(device_handle));
}

// Compares handles as well as addresses, since retaining a device's primary context twice gives
// the same handle. Two separate create(0) results are therefore equal, and a stream of one can
// wait on an event of the other.
bool operator==(const CudaContext& a, const CudaContext& b) {
  return &a == &b || (a.device_handle == b.device_handle && a.context_handle == b.context_handle &&
                      a.device_ordinal == b.device_ordinal);
}

// ---- streams -------------------------------------------------------------

Arc<CudaStream> default_stream(const Arc<CudaContext>& ctx) {
  // The null handle makes ~CudaStream skip both the driver destroy and the stream_count decrement,
  // matching the absence of an increment here. The last argument is the fuel-check mark, 1 in
  // fuel_check_stream.
  return Arc<CudaStream>::make(ctx.clone(), nullptr, uint8_t{0});
}

Arc<CudaStream> fuel_check_stream(const Arc<CudaContext>& ctx) {
  return Arc<CudaStream>::make(ctx.clone(), nullptr, uint8_t{1});
}

Result<Arc<CudaStream>, DriverError> new_stream(const Arc<CudaContext>& ctx) {
  if (auto r = ctx->bind_to_thread(); !r) return Err(r.error());
  // fetch_add returns the earlier value, so of two threads racing to make the first stream only
  // one sees 0 and synchronises. Counting first means accesses on other threads can already see
  // multi-stream mode while that wait runs.
  uint64_t before = ctx->stream_count.fetch_add(1, std::memory_order_relaxed);
  // Entering multi-stream mode: work queued so far on the default stream
  // carries no events, so let it finish before streams overlap.
  if (before == 0 && ctx->is_event_tracking()) {
    if (auto r = ctx->synchronize(); !r) return Err(r.error());
  }
  auto handle = res::stream::create(res::stream::kNonBlocking);
  if (!handle) return Err(handle.error());
  return Arc<CudaStream>::make(ctx.clone(), handle.value(), uint8_t{0});
}

Result<Arc<CudaStream>, DriverError> fork(const Arc<CudaStream>& stream) {
  const Arc<CudaContext>& ctx = stream->context;
  if (auto r = ctx->bind_to_thread(); !r) return Err(r.error());
  // There is no context-wide wait as in new_stream; the join below orders the new stream after
  // `stream` alone.
  ctx->stream_count.fetch_add(1, std::memory_order_relaxed);
  auto handle = res::stream::create(res::stream::kNonBlocking);
  if (!handle) return Err(handle.error());
  Arc<CudaStream> forked = Arc<CudaStream>::make(ctx.clone(), handle.value(), uint8_t{0});
  if (auto r = forked->join(*stream); !r) return Err(r.error());  // release undoes the count
  return forked;
}

Result<void, DriverError> CudaStream::synchronize() const {
  if (auto r = context->bind_to_thread(); !r) return r;
  return res::stream::synchronize(stream_handle);
}

Result<void, DriverError> CudaStream::wait(const CudaEvent& event) const {
  // Presence is tested first because an absent event has no context to compare. A mismatch returns
  // before the bind, so a parked error stays parked.
  if (!event.present() || !(*event.context == *context)) return invalid_context();
  CUresult status = bind_status(*context);
  // The wait is queued on the stream and the calling thread does not block; work queued on the
  // stream afterwards is held until the event completes.
  if (status == 0) status = sys::cuStreamWaitEvent(stream_handle, event.event_handle, 0);
  return status_result(status);
}

Result<CudaEvent, DriverError> CudaStream::record_event(std::optional<unsigned> flags) const {
  Result<CudaEvent, DriverError> out(std::in_place);
  Result<void, DriverError> r = context->new_event_in(out.value(), flags);
  if (r) r = out.value().record(*this);
  if (!r) out = Err(r.error());  // the event is released here
  return out;
}

Result<void, DriverError> CudaStream::join(const CudaStream& other) const {
  // The ordering is one-way: this stream waits for what `other` has queued so far, and `other` is
  // unaffected. The temporary event is destroyed on return, which the driver permits before an
  // event has completed.
  auto ev = other.record_event();
  if (!ev) return Err(ev.error());
  return wait(ev.value());
}

Result<void, DriverError> CudaStream::begin_capture(CUstreamCaptureMode mode) const {
  if (auto r = context->bind_to_thread(); !r) return r;
  return res::stream::begin_capture(stream_handle, mode);
}

Result<CUstreamCaptureStatus, DriverError> CudaStream::capture_status() const {
  // Neither checks nor binds, so an error parked in the context is not reported here.
  return res::stream::is_capturing(stream_handle);
}

CudaStream::~CudaStream() {
  // A moved-from stream has no context and nothing to release.
  if (!context) return;
  context->bind_for_release();
  if (stream_handle != nullptr) {
    context->stream_count.fetch_sub(1, std::memory_order_relaxed);
    context->park_error(res::stream::destroy(stream_handle));
    stream_handle = nullptr;
  }
}

// ---- events --------------------------------------------------------------

void CudaEvent::destroy() noexcept {
  // The context reference is dropped last, because destroy_event binds and parks through it and
  // this may be the final reference.
  destroy_event(*context, event_handle);
  context.reset();
}

Result<void, DriverError> CudaEvent::record(const CudaStream& stream) const {
  if (!present() || !(*context == *stream.context)) return invalid_context();
  CUresult status = bind_status(*context);
  if (status == 0) status = sys::cuEventRecord(event_handle, stream.stream_handle);
  return status_result(status);
}

Result<void, DriverError> CudaEvent::synchronize() const {
  if (!present()) return invalid_context();  // an absent event has no context
  if (auto r = context->bind_to_thread(); !r) return r;
  return res::event::synchronize(event_handle);
}

Result<float, DriverError> CudaEvent::elapsed_ms(const CudaEvent& end) const {
  if (!present() || !end.present() || !(*context == *end.context)) {
    return Err(DriverError(201));
  }
  if (auto r = context->bind_to_thread(); !r) return Err(r.error());
  // The driver gives an elapsed time only for completed events, so both are waited for and this
  // call can block. Both must also have been created with timing on, for example with flags 0; the
  // default used by create_event disables it.
  if (auto r = synchronize(); !r) return Err(r.error());
  if (auto r = end.synchronize(); !r) return Err(r.error());
  return res::event::elapsed(event_handle, end.event_handle);
}

// True only for status 0. A query that fails for another reason also reads as not complete.
bool CudaEvent::is_complete() const { return res::event::query(event_handle).ok(); }

// ---- guards --------------------------------------------------------------

void SyncOnDrop::run() noexcept {
  if (stream_ == nullptr) return;
  if (record_) {
    // With no event to record the guard does nothing; it does not fall back to synchronising the
    // stream.
    if (event_ == nullptr || !event_->present()) return;
    stream_->context->park_error(event_->record(*stream_));
  } else {
    stream_->context->park_error(stream_->synchronize());
  }
}

// ---- graphs and profiler -------------------------------------------------

Result<std::optional<CudaGraph>, DriverError> end_capture(const Arc<CudaStream>& stream,
                                                          unsigned long long instantiate_flags) {
  if (auto r = stream->context->bind_to_thread(); !r) return Err(r.error());
  auto graph = res::stream::end_capture(stream->stream_handle);
  if (!graph) return Err(graph.error());
  if (graph.value() == nullptr) return std::optional<CudaGraph>();
  auto exec = res::graph::instantiate_with_flags(graph.value(), instantiate_flags);
  if (!exec) {
    // No CudaGraph owns the captured graph yet, so it is destroyed here. A failure of that destroy
    // is parked, leaving the instantiation error as the one returned.
    stream->context->park_error(res::graph::destroy(graph.value()));
    return Err(exec.error());
  }
  // The CudaGraph now owns both handles, and its stream reference keeps the stream alive for later
  // launches.
  return std::optional<CudaGraph>(CudaGraph(graph.value(), exec.value(), stream.clone()));
}

Result<void, DriverError> CudaGraph::launch() const {
  if (auto r = stream_->context->bind_to_thread(); !r) return r;
  return res::graph::launch(exec_, stream_->stream_handle);
}

CudaGraph::~CudaGraph() {
  // A moved-from graph has no stream and owns nothing. Otherwise the stream member is dropped
  // after this body, so `ctx` stays valid through both destroys.
  if (!stream_) return;
  const CudaContext& ctx = *stream_->context;
  ctx.bind_for_release();
  if (exec_ != nullptr) ctx.park_error(res::graph::exec_destroy(exec_));
  if (graph_ != nullptr) ctx.park_error(res::graph::destroy(graph_));
}

Result<Profiler, DriverError> profiler_start(const Arc<CudaContext>& ctx) {
  if (auto r = ctx->bind_to_thread(); !r) return Err(r.error());
  if (auto r = res::profiler::start(); !r) return Err(r.error());
  // The guard is built only once collection has started, so a failed start never leads to a stop.
  return Profiler(ctx.clone());
}

Result<void, DriverError> profiler_stop(const CudaContext& ctx) {
  if (auto r = ctx.bind_to_thread(); !r) return r;
  return res::profiler::stop();
}

Profiler::~Profiler() {
  // A default-constructed or moved-from guard has no context, so only the guard that holds one
  // stops collection.
  if (!ctx_) return;
  ctx_->bind_for_release();
  ctx_->park_error(res::profiler::stop());
}

}  // namespace gantry
