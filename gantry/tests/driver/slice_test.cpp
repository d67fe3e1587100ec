// Device buffers: allocation, copies, ordering events, the memory limit and
// the device-memory counts.
#include "gantry/src/driver/safe/slice.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "gantry/tests/sim.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Drives device buffers through the simulated driver: allocation, host copies, event ordering
// between streams, and byte counting with and without a limit. Buffers are made on a stream, read
// back with memcpy_dtov and released at the end of their scope, so inner blocks fix the moment of
// release. The evidence comes from the simulator's call log, its ledger of allocations and events,
// and the memory counters of the context and the process. Allocations expected to end the process
// run in a child. The macro set here drops one output check under ThreadSanitizer.
#define ZOR_UNDER_TSAN 1
#endif
#endif
#ifndef ZOR_UNDER_TSAN
#define ZOR_UNDER_TSAN 0
#endif

namespace gantry {
namespace {

using testing::gpu_device_memory_used;
using testing::GpuTest;
using testing::run_in_child;
using testing::sim;

using SliceTest = GpuTest;

template <class T>
class RoundTrip : public GpuTest {};
using ElementTypes = ::testing::Types<uint8_t, float, uint64_t>;
TYPED_TEST_SUITE(RoundTrip, ElementTypes);

TYPED_TEST(RoundTrip, HostToDeviceAndBack) {
  auto s = default_stream(this->ctx);
  std::vector<TypeParam> host(37);
  // The last value is 36 * 7 + 3 = 255, so the pattern still fits uint8_t without wrapping and
  // every element type gets distinct values.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<TypeParam>(i * 7 + 3);
  auto dev = memcpy_stod<TypeParam>(s, host);
  ASSERT_TRUE(dev.ok()) << dev.error().display();
  EXPECT_EQ(dev.value().len, host.size());
  auto back = memcpy_dtov(s, dev.value());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back.value(), host);
}

TYPED_TEST(RoundTrip, ZeroedAllocationReadsZero) {
  auto s = default_stream(this->ctx);
  auto dev = alloc_zeros<TypeParam>(s, 50);
  ASSERT_TRUE(dev.ok()) << dev.error().display();
  auto back = memcpy_dtov(s, dev.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<TypeParam>(50, TypeParam{0}));
}

TEST_F(SliceTest, BuffersOwnMemoryAndEventsUntilReleased) {
  auto s = default_stream(ctx);
  auto before = sim().ledger();
  {
    auto a = alloc<float>(s, 10);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a.value().read_event.present());
    EXPECT_TRUE(a.value().write_event.present());
    // Ten floats are 40 bytes, and each buffer brings two events, one for reads and one for
    // writes.
    auto during = sim().ledger();
    EXPECT_EQ(during.allocations, before.allocations + 1);
    EXPECT_EQ(during.allocation_bytes, before.allocation_bytes + 40);
    EXPECT_EQ(during.events, before.events + 2);
    // Moving keeps one owner.
    CudaSlice<float> moved = std::move(a.value());
    EXPECT_EQ(a.value().stream.get(), nullptr);
    CudaSlice<float> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(sim().ledger().allocations, before.allocations + 1);
    auto other = alloc<float>(s, 3);
    ASSERT_TRUE(other.ok());
    // Two buffers are live until this line. Move assignment has to free the old target at once,
    // which brings the count back to one; otherwise the first buffer would leak.
    assigned = std::move(other.value());  // releases the first buffer
    EXPECT_EQ(sim().ledger().allocations, before.allocations + 1);
    EXPECT_EQ(assigned.len, 3u);
  }
  // Equality here also shows that the moved-from slices released nothing a second time when they
  // went out of scope.
  EXPECT_TRUE(testing::same_ledger(before, sim().ledger()));
}

TEST_F(SliceTest, AllocationUsesTheStreamOrderedAllocatorWhenSupported) {
  struct Case {
    int pools;
    size_t async_calls, sync_calls;
  } cases[] = {{1, 1, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    // The attribute is set before the case creates its own context, because the fixture's context
    // was made before the change.
    ASSERT_EQ(sim().set_attribute(115, c.pools), 0);
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made.ok());
    auto s = default_stream(made.value());
    // Recording starts after the context and stream exist, so only the buffer's own calls are
    // counted.
    sim().log();
    {
      auto b = alloc<uint8_t>(s, 8);
      ASSERT_TRUE(b.ok());
    }
    EXPECT_EQ(sim().log_count("cuMemAllocAsync"), c.async_calls) << "pools " << c.pools;
    EXPECT_EQ(sim().log_count("cuMemAlloc_v2"), c.sync_calls) << "pools " << c.pools;
    // Release always frees stream-ordered.
    EXPECT_EQ(sim().log_count("cuMemFreeAsync"), 1u) << "pools " << c.pools;
  }
}

TEST_F(SliceTest, ReleaseWaitsForBothEventsInSingleStreamMode) {
  auto s = default_stream(ctx);
  auto b = alloc<float>(s, 4);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(ctx->is_in_multi_stream_mode());
  sim().log();
  { CudaSlice<float> gone = std::move(b.value()); }
  std::vector<std::string> calls;
  for (size_t i = 0; i < sim().log_size(); ++i) {
    std::string name = sim().log_name(i);
    // The check of the current context is left out, so that the comparison covers only the calls
    // whose order matters for the release.
    if (name != "cuCtxGetCurrent") calls.push_back(name);
  }
  // Both waits come before the free, so the memory is given back only behind the last recorded
  // read and write. The events are destroyed last, after the waits that use them are queued.
  // Release waits even with one stream, where ordinary accesses do not.
  std::vector<std::string> expected = {"cuStreamWaitEvent", "cuStreamWaitEvent", "cuMemFreeAsync",
                                       "cuEventDestroy_v2", "cuEventDestroy_v2"};
  EXPECT_EQ(calls, expected);
}

TEST_F(SliceTest, WithoutEventTrackingBuffersHaveNoEventsAndWaitForNothing) {
  // Tracking has to be off before the buffer is made, since the buffer gets its events at
  // allocation. The two new streams would otherwise put the context in the mode where accesses
  // wait, so the zero counts below come from the missing events alone.
  ctx->disable_event_tracking();
  auto s1 = new_stream(ctx);
  auto s2 = new_stream(ctx);
  ASSERT_TRUE(s1.ok() && s2.ok());
  sim().log();
  {
    auto b = memcpy_stod<uint64_t>(s1.value(), std::vector<uint64_t>{1, 2, 3});
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b.value().read_event.present());
    EXPECT_FALSE(b.value().write_event.present());
    auto back = memcpy_dtov(s2.value(), b.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), (std::vector<uint64_t>{1, 2, 3}));
  }
  EXPECT_EQ(sim().log_count("cuEventCreate"), 0u);
  EXPECT_EQ(sim().log_count("cuStreamWaitEvent"), 0u);
  EXPECT_EQ(sim().log_count("cuEventRecord"), 0u);
  EXPECT_EQ(sim().log_count("cuEventDestroy_v2"), 0u);
}

TEST_F(SliceTest, AccessesWaitOnlyInMultiStreamMode) {
  auto s = default_stream(ctx);
  auto b = alloc<float>(s, 4);
  ASSERT_TRUE(b.ok());
  sim().log();
  {
    auto [ptr, guard] = write_access(b.value(), *s);
    EXPECT_EQ(ptr, b.value().device_ptr);
  }
  { auto [ptr, guard] = read_access(b.value(), *s); }
  // With a single stream its own order is enough, so nothing waits. Both accesses still record
  // their events, which gives a stream created later something to wait for.
  EXPECT_EQ(sim().log_count("cuStreamWaitEvent"), 0u);
  EXPECT_EQ(sim().log_count("cuEventRecord"), 2u);

  // Creating another stream is enough to switch the context to multi-stream mode; the accesses
  // below still use the first stream.
  auto extra = new_stream(ctx);
  ASSERT_TRUE(extra.ok());
  // Reads may overlap each other, so a read waits for the last write only. A write must come after
  // both the last read and the last write, hence one wait here and two below.
  sim().log();
  { auto [ptr, guard] = read_access(b.value(), *s); }
  EXPECT_EQ(sim().log_count("cuStreamWaitEvent"), 1u);  // the write event
  sim().log();
  { auto [ptr, guard] = write_access(b.value(), *s); }
  EXPECT_EQ(sim().log_count("cuStreamWaitEvent"), 2u);  // read, then write
}

TEST_F(SliceTest, CopyOnSecondStreamWaitsForTheWriteOnTheFirst) {
  auto s1 = new_stream(ctx);
  auto s2 = new_stream(ctx);
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto b = memcpy_stod<float>(s1.value(), std::vector<float>{1.5f, 2.5f});
  ASSERT_TRUE(b.ok());
  sim().log();
  auto back = memcpy_dtov(s2.value(), b.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), (std::vector<float>{1.5f, 2.5f}));
  // The wait is queued on S2 before the copy, the read recorded after it.
  std::vector<std::pair<std::string, uint64_t>> calls;
  // Names are kept together with the logged argument, which is the stream handle for a wait and
  // the event handle for a record.
  for (size_t i = 0; i < sim().log_size(); ++i) {
    std::string name = sim().log_name(i);
    if (name != "cuCtxGetCurrent") calls.emplace_back(name, sim().log_arg(i));
  }
  // Exactly wait, copy, record. Recording before the copy would let a later writer proceed while
  // the copy is still running.
  ASSERT_EQ(calls.size(), 3u);
  const uint64_t s2_handle = reinterpret_cast<uint64_t>(s2.value()->stream_handle);
  EXPECT_EQ(calls[0], std::pair(std::string("cuStreamWaitEvent"), s2_handle));
  EXPECT_EQ(calls[1].first, "cuMemcpyDtoHAsync_v2");
  EXPECT_EQ(calls[2].first, "cuEventRecord");
  EXPECT_EQ(calls[2].second, reinterpret_cast<uint64_t>(b.value().read_event.event_handle));
}

TEST_F(SliceTest, EmptyBufferCopiesZeroBytes) {
  auto s = default_stream(ctx);
  auto b = alloc<float>(s, 0);
  ASSERT_TRUE(b.ok());
  sim().log();
  auto back = memcpy_dtov(s, b.value());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_TRUE(back.value().empty());
  // A length of zero does not skip the driver: the copy is still issued once.
  EXPECT_EQ(sim().log_count("cuMemcpyDtoHAsync_v2"), 1u);
}

TEST_F(SliceTest, AccessWaitFailuresAreParked) {
  auto s = default_stream(ctx);
  auto b = alloc<float>(s, 1);
  ASSERT_TRUE(b.ok());
  // Accesses wait only in multi-stream mode, so without this extra stream the fault set below
  // would never be reached.
  auto extra = new_stream(ctx);
  ASSERT_TRUE(extra.ok());
  ASSERT_EQ(sim().fail_call("cuStreamWaitEvent", 1, 400), 0);
  auto back = memcpy_dtov(s, b.value());
  EXPECT_TRUE(back.ok());  // the access itself does not fail
  // The wait's failure is held in the context until check_err hands it out, because the access had
  // no way to return it.
  auto r = ctx->check_err();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 400u);
}

// Each fault leaves no device memory, event or count behind.
TEST_F(SliceTest, FailuresReleaseWhatTheOperationMade) {
  struct Case {
    const char* entry;
    uint64_t nth;
    int op;  // 0 alloc, 1 alloc_zeros, 2 memcpy_stod
  } cases[] = {
      {"cuMemAllocAsync", 1, 0},      {"cuEventCreate", 1, 0},  {"cuEventCreate", 2, 0},
      {"cuMemsetD8Async", 1, 1},      {"cuMemcpyHtoDAsync_v2", 1, 2},
  };
  // A limit of 0 means counting without a limit. Counting must be on here, or the usage checks
  // below could not reveal bytes left over from a failed allocation.
  ctx->enable_memory_tracking(0);
  auto s = default_stream(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " call " + std::to_string(c.nth));
    auto before = sim().ledger();
    uint64_t global = gpu_device_memory_used();
    // The second cuEventCreate is the hardest case: the memory and the first event already exist
    // and both have to be undone.
    ASSERT_EQ(sim().fail_call(c.entry, c.nth, 2), 0);
    uint32_t status = 0;
    if (c.op == 0) {
      auto r = alloc<float>(s, 16);
      status = r.ok() ? 0 : r.error().status();
    } else if (c.op == 1) {
      auto r = alloc_zeros<float>(s, 16);
      status = r.ok() ? 0 : r.error().status();
    } else {
      auto r = memcpy_stod<float>(s, std::vector<float>(16, 1.0f));
      status = r.ok() ? 0 : r.error().status();
    }
    // Cleared before the next case, so that a fault that never fired cannot hit a later operation.
    sim().clear_faults(nullptr);
    EXPECT_EQ(status, 2u);
    EXPECT_TRUE(testing::same_ledger(before, sim().ledger()))
        << testing::describe(before) << " vs " << testing::describe(sim().ledger());
    EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
    EXPECT_EQ(gpu_device_memory_used(), global);
  }
}

TEST_F(SliceTest, CopyBackFailureIsReturned) {
  auto s = default_stream(ctx);
  auto b = alloc_zeros<uint8_t>(s, 4);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(sim().fail_call("cuMemcpyDtoHAsync_v2", 1, 700), 0);
  auto back = memcpy_dtov(s, b.value());
  ASSERT_FALSE(back.ok());
  // Unlike a failed wait, a failed copy goes straight back to the caller, who would otherwise take
  // the host vector for valid data.
  EXPECT_EQ(back.error().status(), 700u);
}

TEST_F(SliceTest, PendingErrorFailsAllocationBeforeTheDriver) {
  auto s = default_stream(ctx);
  // A parked error is reported by the next operation that checks for it. Here alloc returns 719
  // and makes no allocation call.
  ctx->park_error(719);
  sim().log();
  auto b = alloc<float>(s, 4);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().status(), 719u);
  EXPECT_EQ(sim().log_count("cuMemAllocAsync"), 0u);
}

// ---- memory tracking ------------------------------------------------------

TEST_F(SliceTest, TrackedAllocationsAreCountedInContextAndCounter) {
  struct Case {
    uint64_t limit;
  } cases[] = {{0}, {1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made.ok());
    Arc<CudaContext> tracked = std::move(made.value());
    // Both cases must count alike: 0 sets no limit, and 1 << 20 is 1048576 bytes, far above the
    // 1031 used here.
    tracked->enable_memory_tracking(c.limit);
    auto s = default_stream(tracked);
    // The process-wide counter may not start at zero, so the test compares differences; the
    // context is new and can be compared with absolute values.
    uint64_t global = gpu_device_memory_used();
    {
      auto a = alloc<float>(s, 250);
      auto b = alloc_zeros<uint64_t>(s, 3);
      auto d = memcpy_stod<uint8_t>(s, std::vector<uint8_t>(7, 9));
      ASSERT_TRUE(a.ok() && b.ok() && d.ok());
      // 250 floats are 1000 bytes, 3 uint64_t are 24 and 7 uint8_t are 7, 1031 in all.
      EXPECT_EQ(tracked->get_device_memory_usage(), 1000u + 24u + 7u);
      EXPECT_EQ(gpu_device_memory_used() - global, 1031u);
    }
    EXPECT_EQ(tracked->get_device_memory_usage(), 0u);
    EXPECT_EQ(gpu_device_memory_used(), global);
  }
}

TEST_F(SliceTest, UntrackedAllocationsCountNothing) {
  auto s = default_stream(ctx);
  uint64_t global = gpu_device_memory_used();
  {
    auto a = alloc<float>(s, 100);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
    EXPECT_EQ(gpu_device_memory_used(), global);
  }
  EXPECT_EQ(gpu_device_memory_used(), global);
}

TEST_F(SliceTest, BufferFromBeforeTrackingIsNotUncounted) {
  auto s = default_stream(ctx);
  auto early = alloc<float>(s, 100);
  ASSERT_TRUE(early.ok());
  ctx->enable_memory_tracking(0);
  // The buffer was never counted, so its release must not subtract its 400 bytes. Doing so would
  // wrap the unsigned counters to a value near 2^64.
  uint64_t global = gpu_device_memory_used();
  { CudaSlice<float> gone = std::move(early.value()); }
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(gpu_device_memory_used(), global);
}

TEST_F(SliceTest, LimitAllowsExactlyTheLimitAndEndsTheProcessBeyondIt) {
  ctx->enable_memory_tracking(1000);
  auto s = default_stream(ctx);
  // 250 floats are exactly 1000 bytes, so the limit itself is still allowed and one more byte is
  // not.
  auto full = alloc<float>(s, 250);
  ASSERT_TRUE(full.ok()) << "an allocation up to the limit is allowed";
  EXPECT_EQ(ctx->get_device_memory_usage(), 1000u);

  testing::ChildResult child = run_in_child([&] {
    // This text stays in the stdio buffer. The empty output expected below shows that the process
    // ends without flushing it, and also that the allocation never returned to print its message.
    std::printf("buffered, never flushed");
    auto one_more = alloc<uint8_t>(s, 1);
    std::fprintf(stderr, "allocation beyond the limit returned (ok=%d)\n", one_more.ok());
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "wait status " << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 82);
#if !ZOR_UNDER_TSAN  // its _exit interceptor flushes standard output
  EXPECT_EQ(child.output, "");
#endif
}

TEST_F(SliceTest, LimitCheckDoesNotWrapAround) {
  ctx->enable_memory_tracking(1000);
  auto s = default_stream(ctx);
  auto some = alloc<float>(s, 1);
  ASSERT_TRUE(some.ok());
  // 4 counted bytes + (2^64 - 2) wraps to 2, under the limit, if added
  // without care.
  testing::ChildResult child = run_in_child([&] {
    auto huge = alloc<uint8_t>(s, UINT64_MAX - 1);
    std::fprintf(stderr, "huge allocation returned (ok=%d)\n", huge.ok());
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "wait status " << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 82) << child.output;
}

TEST_F(SliceTest, ByteSizeBeyond64BitsIsOutOfMemoryOrBeyondTheLimit) {
  auto s = default_stream(ctx);
  sim().log();
  // The product 2^62 * 4 wraps to 0 in 64 bits, which would pass as an empty buffer. It has to be
  // caught before any driver call and reported as out of memory.
  auto huge = alloc<float>(s, uint64_t{1} << 62);  // 2^64 bytes
  ASSERT_FALSE(huge.ok()) << "a buffer of 2^62 floats was made";
  EXPECT_EQ(huge.error().status(), 2u);
  EXPECT_EQ(sim().log_count("cuMemAllocAsync"), 0u);

  ctx->enable_memory_tracking(1000);
  testing::ChildResult child = run_in_child([&] {
    // (2^61 + 1) * 8 is 2^64 + 8 and wraps to 8, well under the limit of 1000. With a limit set,
    // an overflowing size counts as beyond it and ends the process instead of returning an error.
    auto r = alloc<uint64_t>(s, (uint64_t{1} << 61) + 1);
    std::fprintf(stderr, "huge allocation returned (ok=%d)\n", r.ok());
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "wait status " << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 82) << child.output;
}

TEST_F(SliceTest, ConcurrentTrackedAllocationsKeepExactCounts) {
  ctx->enable_memory_tracking(0);
  uint64_t global = gpu_device_memory_used();
  constexpr int kThreads = 6, kRounds = 150;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the tally needs no lock, and it is read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto s = default_stream(ctx);
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 1 to 57 bytes and differ between threads, so a lost or doubled update
        // would hardly cancel out. Both buffers are released at the end of each round, which is
        // why the final count must be exactly 0.
        auto a = alloc<uint8_t>(s, static_cast<uint64_t>(t * 10 + i % 7 + 1));
        auto b = alloc<float>(s, 3);
        if (!a.ok() || !b.ok()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::accumulate(failures.begin(), failures.end(), 0), 0);
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(gpu_device_memory_used(), global);
}

}  // namespace
}  // namespace gantry
