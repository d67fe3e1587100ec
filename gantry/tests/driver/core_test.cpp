// Contexts, streams and events on the simulated device.
#include "gantry/src/driver/safe/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "gantry/src/driver/safe/external_memory.h"
#include "driver_abi/types.h"
#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

using testing::GpuTest;
using testing::sim;

using ContextTest = GpuTest;

// Counts are compared with `base` and not with fixed numbers, because the fixture already holds a
// context of its own on the same device.
TEST_F(ContextTest, CreateRetainsThePrimaryContextAndReleaseGivesItBack) {
  auto base = sim().ledger().contexts;
  {
    auto second = CudaContext::create(0);
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(sim().ledger().contexts, base + 1);
    EXPECT_EQ(second.value()->device_ordinal, 0u);
    EXPECT_NE(second.value()->context_handle, nullptr);
    EXPECT_EQ(second.value()->supports_async_alloc, 1);
    EXPECT_TRUE(second.value()->is_event_tracking());
    EXPECT_FALSE(second.value()->is_memory_tracking());
    EXPECT_FALSE(second.value()->is_in_multi_stream_mode());
  }
  EXPECT_EQ(sim().ledger().contexts, base);
}

TEST_F(ContextTest, MemoryPoolAttributeDecidesAsyncAllocation) {
  // Changed before a new context is made, because support for asynchronous allocation is recorded
  // in the context at creation. The fixture's context was made earlier and would not show the
  // change.
  ASSERT_EQ(sim().set_attribute(115, 0), 0);
  auto c = CudaContext::create(0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->supports_async_alloc, 0);
}

TEST_F(ContextTest, CreateFailuresAreReturned) {
  for (const char* entry : {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain",
                            "cuDeviceGetAttribute", "cuCtxSetCurrent"}) {
    auto base = sim().ledger().contexts;
    // A fresh thread has no current context, so binding calls cuCtxSetCurrent.
    Result<Arc<CudaContext>, DriverError> made = Err(DriverError(999));
    ASSERT_EQ(sim().fail_call(entry, 1, 304), 0);
    std::thread([&] { made = CudaContext::create(0); }).join();
    // Removes a fault that creation may not have used up, so that it cannot strike the next entry
    // point's round.
    sim().clear_faults(nullptr);
    ASSERT_FALSE(made.ok()) << entry;
    EXPECT_EQ(made.error().status(), 304u) << entry;
    // Steps that fail after the primary context was retained must give it back, while those that
    // fail earlier have nothing to return. The ledger count is the same in both cases.
    EXPECT_EQ(sim().ledger().contexts, base) << entry << ": primary context left retained";
  }
}

TEST_F(ContextTest, DeviceCountAndQueries) {
  auto n = CudaContext::device_count();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1);
  auto major = ctx->attribute(75);
  ASSERT_TRUE(major.ok());
  EXPECT_EQ(major.value(), 8);
  auto name = ctx->name();
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(name.value().empty());
  EXPECT_TRUE(ctx->uuid().ok());
  EXPECT_TRUE(ctx->set_blocking_synchronize().ok());
  EXPECT_EQ(ctx->get_host_memory_usage(), 0u);
}

TEST_F(ContextTest, BindIsSkippedWhenAlreadyCurrent) {
  // Called for its side effect: reading the log empties it, so the counts that follow cover only
  // the calls made from here on.
  sim().log();
  ASSERT_TRUE(ctx->bind_to_thread().ok());
  EXPECT_EQ(sim().log_count("cuCtxGetCurrent"), 1u);
  EXPECT_EQ(sim().log_count("cuCtxSetCurrent"), 0u);

  // Another thread has no current context yet.
  sim().log();
  Result<void, DriverError> r;
  // The current context is kept per thread, so a new thread starts with none and has to set it. On
  // the test's own thread the lookup already finds the right context and the set call is left out.
  std::thread([&] { r = ctx->bind_to_thread(); }).join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(sim().log_count("cuCtxSetCurrent"), 1u);
}

TEST_F(ContextTest, FailedReleaseIsReportedOnceByTheNextCheck) {
  skip_ledger_check();  // the event whose destroy fails stays alive
  {
    auto ev = ctx->new_event();
    ASSERT_TRUE(ev.ok());
    // Armed after the event is made and before the block ends, so it hits the destroy call in the
    // event's destructor. A destructor cannot return the failure, so it is parked on the context.
    ASSERT_EQ(sim().fail_call("cuEventDestroy_v2", 1, 400), 0);
  }
  sim().log();
  // The parked 400 comes back from an unrelated operation, before that operation does any work of
  // its own. Returning it also clears it, which is why the same call goes through the second time.
  auto first = ctx->synchronize();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().status(), 400u);
  EXPECT_EQ(sim().log_count("cuCtxSynchronize"), 0u);
  EXPECT_EQ(sim().log_size(), 0u);  // the check comes before any driver call
  EXPECT_TRUE(ctx->synchronize().ok());
  EXPECT_EQ(sim().log_count("cuCtxSynchronize"), 1u);
}

TEST_F(ContextTest, PendingErrorSkipsBindingInReleasesAndStaysPending) {
  auto made = new_stream(ctx);
  ASSERT_TRUE(made.ok());
  Arc<CudaStream> s = std::move(made.value());
  ctx->park_error(700);
  sim().log();
  // With an error parked, the release skips binding the context, hence no lookup of the current
  // one. It still destroys the stream and lowers the count, so nothing is left behind.
  s.reset();
  EXPECT_EQ(sim().log_count("cuCtxGetCurrent"), 0u);
  EXPECT_EQ(sim().log_count("cuStreamDestroy_v2"), 1u);
  EXPECT_EQ(ctx->stream_count.load(), 0u);
  // Reported once, by the next checking operation.
  auto ev = ctx->new_event();
  // new_event checks for a parked error first and so returns the 700. It does not consume it
  // silently: the next attempt finds the context clear and succeeds.
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().status(), 700u);
  EXPECT_TRUE(ctx->new_event().ok());
}

TEST_F(ContextTest, FirstNewStreamSynchronisesOnlyWithEventTracking) {
  struct Case {
    bool tracking;
    // Synchronisations of the context expected while making the first and the second stream. Only
    // the first stream switches the context to multi-stream use, and only with event tracking on
    // does that switch wait for earlier work.
    size_t syncs_first, syncs_second;
  } cases[] = {{true, 1, 0}, {false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracking ? "event tracking on" : "event tracking off");
    if (c.tracking) {
      ctx->enable_event_tracking();
    } else {
      ctx->disable_event_tracking();
    }
    sim().log();
    auto s1 = new_stream(ctx);
    ASSERT_TRUE(s1.ok());
    EXPECT_EQ(sim().log_count("cuCtxSynchronize"), c.syncs_first);
    EXPECT_EQ(ctx->stream_count.load(), 1u);
    EXPECT_TRUE(ctx->is_in_multi_stream_mode());
    // Starts the count again, so that the synchronisation and the stream made for `s1` are not
    // counted for `s2`.
    sim().log();
    auto s2 = new_stream(ctx);
    ASSERT_TRUE(s2.ok());
    EXPECT_EQ(sim().log_count("cuCtxSynchronize"), c.syncs_second);
    EXPECT_EQ(ctx->stream_count.load(), 2u);
    EXPECT_EQ(sim().log_count("cuStreamCreate"), 1u);
    // Both streams are released so that the count returns to 0 and the next row once more makes a
    // first stream.
    s1.value().reset();
    s2.value().reset();
    EXPECT_EQ(ctx->stream_count.load(), 0u);
    EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  }
}

TEST_F(ContextTest, FailedStreamCreationLeavesMultiStreamMode) {
  ASSERT_EQ(sim().fail_call("cuStreamCreate", 1, 2), 0);
  auto s = new_stream(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status(), 2u);
  // The count goes up before the driver is asked for the stream and stays up when the driver
  // refuses. This differs from fork, which takes its count back.
  EXPECT_EQ(ctx->stream_count.load(), 1u);
  // Put back by hand, as no stream exists whose release would lower it.
  ctx->stream_count.store(0);
}

TEST_F(ContextTest, DefaultAndFuelCheckStreamsCallNoDriverAndDestroyNothing) {
  sim().log();
  {
    Arc<CudaStream> plain = default_stream(ctx);
    Arc<CudaStream> fuel = fuel_check_stream(ctx);
    // A null handle means the context's default stream. The driver owns it, so making one costs no
    // driver call, releasing one destroys nothing and stream_count is left alone.
    EXPECT_EQ(plain->stream_handle, nullptr);
    EXPECT_EQ(plain->fuel_check_mark, 0);
    EXPECT_EQ(fuel->fuel_check_mark, 1);
    EXPECT_EQ(sim().log_size(), 0u);
    // The fixture's reference and one held by each of the two streams.
    EXPECT_EQ(ctx.block()->strong.load(), 3u);
  }
  EXPECT_EQ(sim().log_count("cuStreamDestroy_v2"), 0u);
  EXPECT_EQ(ctx->stream_count.load(), 0u);
  EXPECT_EQ(ctx.block()->strong.load(), 1u);
}

TEST_F(ContextTest, ForkJoinsTheParentAndCountsAStream) {
  auto parent = new_stream(ctx);
  ASSERT_TRUE(parent.ok());
  sim().log();
  auto child = fork(parent.value());
  ASSERT_TRUE(child.ok()) << child.error().display();
  EXPECT_EQ(ctx->stream_count.load(), 2u);
  EXPECT_EQ(sim().log_count("cuCtxSynchronize"), 0u);
  // The child is ordered after the parent through a temporary event: recorded once, waited on
  // once, then destroyed. This lets the device do the waiting, without a synchronisation of the
  // whole context.
  EXPECT_EQ(sim().log_count("cuEventRecord"), 1u);
  EXPECT_EQ(sim().log_count("cuStreamWaitEvent"), 1u);
  EXPECT_EQ(sim().log_count("cuEventDestroy_v2"), 1u);
  EXPECT_TRUE(child.value()->synchronize().ok());
}

TEST_F(ContextTest, ForkFailureUndoesTheCount) {
  auto parent = new_stream(ctx);
  ASSERT_TRUE(parent.ok());
  // By now the child stream has been created and counted, so this failure tests the way back.
  // Releasing the child brings the count from 2 down to the parent's 1.
  ASSERT_EQ(sim().fail_call("cuStreamWaitEvent", 1, 400), 0);
  auto child = fork(parent.value());
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().status(), 400u);
  EXPECT_EQ(ctx->stream_count.load(), 1u);
}

TEST_F(ContextTest, EventsRecordSynchronizeAndTime) {
  auto s = default_stream(ctx);
  // Flags of 0 ask for an event with timing, which elapsed_ms needs. Leaving the argument out
  // gives events without it, as the next test shows.
  auto start = s->record_event(0u);
  auto end = s->record_event(0u);
  ASSERT_TRUE(start.ok() && end.ok());
  // Waiting for the later event first makes sure both have completed before the time between them
  // is read.
  EXPECT_TRUE(end.value().synchronize().ok());
  EXPECT_TRUE(end.value().is_complete());
  auto ms = start.value().elapsed_ms(end.value());
  ASSERT_TRUE(ms.ok()) << ms.error().display();
  EXPECT_GE(ms.value(), 0.0f);
}

TEST_F(ContextTest, NewEventDefaultsToTimingDisabled) {
  auto s = default_stream(ctx);
  auto start = s->record_event();
  auto end = s->record_event();
  ASSERT_TRUE(start.ok() && end.ok());
  // The four are the fixture's reference, the stream's and one for each event.
  EXPECT_EQ(ctx.block()->strong.load(), 4u);  // the stream and both events hold it
  // Timing-disabled events cannot be timed.
  auto ms = start.value().elapsed_ms(end.value());
  ASSERT_FALSE(ms.ok());
  EXPECT_EQ(ms.error().status(), 400u);
}

TEST_F(ContextTest, QueryErrorsMeanNotComplete) {
  auto ev = ctx->new_event();
  ASSERT_TRUE(ev.ok());
  // 600 is the driver's ordinary "not ready" answer and 400 is a real error. is_complete returns a
  // plain bool, so both come out as false and the caller cannot tell them apart.
  for (int status : {600, 400}) {
    ASSERT_EQ(sim().fail_call("cuEventQuery", 1, status), 0);
    EXPECT_FALSE(ev.value().is_complete()) << status;
  }
  EXPECT_TRUE(ev.value().is_complete());
  // An absent event is never complete and has no context to work in.
  CudaEvent absent;
  EXPECT_FALSE(absent.is_complete());
  auto r = absent.synchronize();
  ASSERT_FALSE(r.ok());
  // 201 is the invalid-context status, which fits an event that has no context to bind.
  EXPECT_EQ(r.error().status(), 201u);
}

TEST_F(ContextTest, EventMoveAssignmentReleasesTheOldEvent) {
  auto a = ctx->new_event();
  auto b = ctx->new_event();
  ASSERT_TRUE(a.ok() && b.ok());
  auto events = sim().ledger().events;
  // Kept for comparison, because the move takes the handle out of `b`.
  CUevent kept = b.value().event_handle;
  // The event that `a` held is destroyed during the assignment, so the ledger falls by one at once
  // and not at the end of the test. Afterwards `b` is absent and its destructor has nothing to
  // destroy.
  a.value() = std::move(b.value());
  EXPECT_EQ(sim().ledger().events, events - 1);
  EXPECT_EQ(a.value().event_handle, kept);
  EXPECT_FALSE(b.value().present());
}

TEST_F(ContextTest, ScopeGuardsParkTheirFailures) {
  auto s = default_stream(ctx);
  auto ev = ctx->new_event();
  ASSERT_TRUE(ev.ok());
  {
    ASSERT_EQ(sim().fail_call("cuEventRecord", 1, 719), 0);
    // The guard records the event when it is destroyed at the end of this block. A destructor has
    // no return value, so the failure is parked on the context and picked up by check_err below.
    SyncOnDrop g = SyncOnDrop::record_event(&ev.value(), *s);
  }
  auto r = ctx->check_err();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 719u);
  {
    ASSERT_EQ(sim().fail_call("cuStreamSynchronize", 1, 702), 0);
    SyncOnDrop g = SyncOnDrop::sync(s.get());
  }
  // The first check consumed the 719, so what is found here can only be the failed stream
  // synchronisation.
  r = ctx->check_err();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 702u);
  sim().log();
  {
    CudaEvent absent;
    SyncOnDrop a = SyncOnDrop::record_event(&absent, *s);
    // A null stream or an absent event makes a guard that does nothing, which lets callers create
    // guards without testing first.
    SyncOnDrop b = SyncOnDrop::sync(nullptr);
  }
  EXPECT_EQ(sim().log_size(), 0u);
}

TEST_F(ContextTest, MemoryTrackingOnlyTheFirstCallCounts) {
  ctx->enable_memory_tracking(1000);
  // Ignored, because tracking is already on. The limit stays at 1000 and does not drop to 5.
  ctx->enable_memory_tracking(5);
  EXPECT_TRUE(ctx->is_memory_tracking());
  EXPECT_EQ(ctx->device_memory_limit.load(), 1000u);
}

TEST_F(ContextTest, PoisonedHostMemoryLockPanics) {
  // Sets the mark by hand, as if a holder of the lock had panicked. The protected count can then
  // no longer be relied on, so reading it panics instead of returning a number.
  ctx->host_memory_in_use.poisoned.store(1);
  EXPECT_THROW((void)ctx->get_host_memory_usage(), zor::Panic);
  // Cleared again so that the lock is usable when the fixture is torn down.
  ctx->host_memory_in_use.poisoned.store(0);
}

// Two contexts on different devices.
class CrossContextTest : public GpuTest {
 protected:
  // The second device must exist before a context can be made on ordinal 1. Making that context
  // leaves it current on this thread, so the fixture's own is bound again at the end and tests
  // start from the usual state.
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(sim().set_device_count(2), 0);
    auto made = CudaContext::create(1);
    ASSERT_TRUE(made.ok()) << made.error().display();
    other = std::move(made.value());
    ASSERT_TRUE(ctx->bind_to_thread().ok());
  }
  void TearDown() override {
    // `other` holds a retained context of its own, so it is given back before the base fixture
    // tears down.
    other.reset();
    GpuTest::TearDown();
  }
  Arc<CudaContext> other;
};

TEST_F(CrossContextTest, EventsAndStreamsOfAnotherContextGiveInvalidContext) {
  auto s = default_stream(ctx);
  auto foreign = other->new_event();
  auto mine = ctx->new_event();
  ASSERT_TRUE(foreign.ok() && mine.ok());
  // Errors are parked on both sides on purpose. An operation that checked for them before
  // comparing contexts would return 700 instead of 201 and would clear them.
  ctx->park_error(700);
  other->park_error(700);
  sim().log();
  auto w = s->wait(foreign.value());
  auto rec = foreign.value().record(*s);
  auto el1 = mine.value().elapsed_ms(foreign.value());
  auto el2 = foreign.value().elapsed_ms(mine.value());
  // A result that is unexpectedly ok counts as 0, so it fails the comparison with 201 without its
  // error being read.
  for (uint32_t status : {w.ok() ? 0u : w.error().status(), rec.ok() ? 0u : rec.error().status(),
                          el1.ok() ? 0u : el1.error().status(),
                          el2.ok() ? 0u : el2.error().status()}) {
    EXPECT_EQ(status, 201u);
  }
  // The mismatch is found by comparing the contexts alone, before anything is bound or passed to
  // the driver.
  EXPECT_EQ(sim().log_size(), 0u);
  // The pending errors were not consumed.
  EXPECT_EQ(ctx->pending_error.load(), 700u);
  EXPECT_EQ(other->pending_error.load(), 700u);
  // The parked errors are removed so that the releases at the end of the test bind their contexts
  // normally.
  ctx->pending_error.store(0);
  other->pending_error.store(0);
}

// ---- graph capture, profiler and external memory --------------------------
// The simulated device implements none of these; what matters here is that
// each operation reaches its entry point and returns the driver's status.

TEST_F(ContextTest, CaptureAndProfilerReturnTheDriverStatus) {
  auto s = new_stream(ctx);
  ASSERT_TRUE(s.ok());
  sim().log();
  auto begin = s.value()->begin_capture(0);
  auto end = end_capture(s.value(), 0);
  auto status = s.value()->capture_status();
  auto prof = profiler_start(ctx);
  EXPECT_EQ(sim().log_count("cuStreamBeginCapture_v2"), 1u);
  EXPECT_EQ(sim().log_count("cuStreamEndCapture"), 1u);
  EXPECT_EQ(sim().log_count("cuStreamIsCapturing"), 1u);
  EXPECT_EQ(sim().log_count("cuProfilerStart"), 1u);
  for (bool ok : {begin.ok(), end.ok(), status.ok(), prof.ok()}) EXPECT_FALSE(ok);
  // 801 is the driver's "not supported" status, handed through unchanged.
  EXPECT_EQ(begin.error().status(), 801u);
  EXPECT_EQ(prof.error().status(), 801u);
}

TEST_F(ContextTest, FailedExternalImportClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The import takes ownership of the descriptor whether or not it succeeds. A caller must
  // therefore not close it afterwards, and this test closes only the other end of the pipe.
  auto ext = import_external_memory(ctx, fds[0], 4096);
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().status(), 801u);
  // F_GETFD merely reads the descriptor's flags, so a result of -1 shows that the number no longer
  // refers to an open descriptor.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "descriptor left open";
  close(fds[1]);
}

TEST_F(ContextTest, MappingOutsideTheImportedSizeIsAPanic) {
  // A stand-in object: the range checks come before any driver call.
  ExternalMemory ext(ctx.clone(), reinterpret_cast<CUexternalMemory>(0x1), 100);
  struct Case {
    uint64_t start, end;
    const char* message;
  } cases[] = {{101, 101, "assertion failed: range.start as u64 <= self.size"},
               {0, 101, "assertion failed: range.end as u64 <= self.size"},
               {60, 50, "assertion failed: range.start <= range.end"}};
  sim().log();
  for (const Case& c : cases) {
    try {
      (void)ext.map_range(c.start, c.end);
      // Reached only if map_range returned, because a panic jumps straight to the catch block.
      ADD_FAILURE() << "no panic for " << c.start << ".." << c.end;
    } catch (const zor::Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
  EXPECT_EQ(sim().log_size(), 0u);
  // The end is exclusive and may equal the size, so 0..100 covers the whole object and passes each
  // check.
  auto mapped = ext.map_range(0, 100);  // in range: reaches the driver
  EXPECT_FALSE(mapped.ok());
  EXPECT_EQ(sim().log_count("cuExternalMemoryGetMappedBuffer"), 1u);
}

TEST(ContextEquality, SameObjectOrSameIdentity) {
  // Contexts that never held a retained handle of their own: the
  // destructor then releases nothing.
  auto make = [](uintptr_t handle, int device, uint64_t ordinal) {
    auto c = Arc<CudaContext>::make();
    c->context_handle = reinterpret_cast<CUcontext>(handle);
    c->device_handle = device;
    c->device_ordinal = ordinal;
    return c;
  };
  // Must run before the Arcs go out of scope. The handles are invented numbers, and a release with
  // one still set would pass it to the driver.
  auto forget = [](Arc<CudaContext>& c) {
    c->context_handle = nullptr;
    c->pending_error.store(1);  // skips binding in the release
  };
  auto a = make(0x10, 0, 0);
  auto same = make(0x10, 0, 0);
  // Each of these three differs from `a` in a single field, so a comparison that left out the
  // handle, the device or the ordinal would fail on exactly one of them.
  auto other_handle = make(0x20, 0, 0);
  auto other_device = make(0x10, 1, 0);
  auto other_ordinal = make(0x10, 0, 1);
  EXPECT_TRUE(*a == *a);
  EXPECT_TRUE(*a == *same);
  EXPECT_FALSE(*a == *other_handle);
  EXPECT_FALSE(*a == *other_device);
  EXPECT_FALSE(*a == *other_ordinal);
  // Goes through pointers so that the Arcs declared above are the ones changed, without taking
  // extra references.
  for (auto* c : {&a, &same, &other_handle, &other_device, &other_ordinal}) forget(*c);
}

}  // namespace
}  // namespace gantry
