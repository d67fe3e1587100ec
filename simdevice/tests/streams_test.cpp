// Streams of the simulated device: order, concurrency, synchronisation,
// the default streams' rules, events across streams, host functions,
// errors of queued work, hand-overs between the host and the workers,
// schedule perturbation and inline mode.
//
// Host functions are the probes: they record when they run, and a Gate
// holds a stream back until the test opens it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "simdevice/tests/sim_driver.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STREAMS_TEST_TSAN 1
#endif
#endif

namespace simdevice_test {
namespace {

using namespace std::chrono_literals;

constexpr CUresult kSuccess = 0;
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kInvalidHandle = 400;
constexpr CUresult kNotReady = 600;
constexpr unsigned kNonBlocking = 1;
const auto kLegacy = reinterpret_cast<CUstream>(uintptr_t{1});
const auto kPerThread = reinterpret_cast<CUstream>(uintptr_t{2});

// Holds a stream's host function until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  static void run(void* p) {
    auto* g = static_cast<Gate*>(p);
    g->entered = true;
    std::unique_lock lock(g->mu);
    g->cv.wait(lock, [g] { return g->open; });
  }
};

// Host functions append their tag here, in the order they ran.
struct Trace {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  void add(int tag) {
    std::lock_guard lock(mu);
    order.push_back(tag);
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mu);
    return order;
  }
};
struct Probe {
  Trace* trace;
  int tag;
  std::chrono::microseconds busy{0};
};
void probe_fn(void* p) {
  auto* probe = static_cast<Probe*>(p);
  int now = ++probe->trace->running;
  int seen = probe->trace->max_running.load();
  while (now > seen && !probe->trace->max_running.compare_exchange_weak(seen, now)) {
  }
  if (probe->busy.count() > 0) std::this_thread::sleep_for(probe->busy);
  probe->trace->add(probe->tag);
  --probe->trace->running;
}

// A fresh device in the given stream mode, context bound.
struct Device {
  SimDriver d;
  explicit Device(int mode = SIMDEVICE_STREAMS_ASYNC, uint64_t seed = 0) {
    EXPECT_EQ(d.simdevice_set_stream_mode(mode), 0);
    d.simdevice_set_perturbation(seed);
    d.init_and_bind();
  }
  CUstream stream(unsigned flags = 0) {
    CUstream s = nullptr;
    EXPECT_EQ(d.cuStreamCreate(&s, flags), kSuccess);
    return s;
  }
  CUevent event(unsigned flags = 2) {
    CUevent e = nullptr;
    EXPECT_EQ(d.cuEventCreate(&e, flags), kSuccess);
    return e;
  }
  void host(CUstream s, Probe* p) { ASSERT_EQ(d.cuLaunchHostFunc(s, probe_fn, p), kSuccess); }
  void gate(CUstream s, Gate* g) { ASSERT_EQ(d.cuLaunchHostFunc(s, Gate::run, g), kSuccess); }
};

// Opens a gate from another thread after a while, so that a call that
// must wait for it can be seen to wait.
struct LateOpener {
  std::thread t;
  LateOpener(Gate* g, std::chrono::milliseconds after)
      : t([g, after] {
          std::this_thread::sleep_for(after);
          g->release();
        }) {}
  ~LateOpener() { t.join(); }
};

// ---- Order --------------------------------------------------------------------

class StreamModes : public ::testing::TestWithParam<std::pair<int, uint64_t>> {};

TEST_P(StreamModes, ManyItemsOfOneStreamRunInSubmissionOrder) {
  Device dev(GetParam().first, GetParam().second);
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  CUdeviceptr buf = 0;
  constexpr int kItems = 300;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, kItems * sizeof(uint32_t)), kSuccess);
  Trace trace;
  std::vector<Probe> probes(kItems);
  std::vector<uint32_t> host(kItems);
  for (int i = 0; i < kItems; ++i) {
    probes[i] = Probe{&trace, i};
    // Copies, fills and host functions interleaved: each fill overwrites
    // what the copy before it wrote, so only stream order gives i + 1000.
    host[i] = static_cast<uint32_t>(i);
    ASSERT_EQ(d.cuMemcpyHtoDAsync_v2(buf + i * 4, &host[i], 4, s), kSuccess);
    ASSERT_EQ(d.cuMemsetD32Async(buf + i * 4, static_cast<unsigned>(i + 1000), 1, s), kSuccess);
    dev.host(s, &probes[i]);
  }
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  EXPECT_EQ(trace.snapshot(), expected);
  EXPECT_EQ(trace.max_running.load(), 1);
  std::vector<uint32_t> back(kItems);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(back.data(), buf, kItems * 4), kSuccess);
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(back[i], static_cast<uint32_t>(i + 1000)) << i;
  d.cuMemFree_v2(buf);
  d.cuStreamDestroy_v2(s);
}

TEST_P(StreamModes, EventsAndDefaultStreamsKeepACorrectProgramCorrect) {
  // A two-stream pipeline with every synchronisation in place gives the
  // same result in every mode and under every perturbation seed.
  Device dev(GetParam().first, GetParam().second);
  auto& d = dev.d;
  CUstream a = dev.stream(kNonBlocking), b = dev.stream(kNonBlocking);
  CUevent done_a = dev.event();
  constexpr size_t kN = 4096;
  CUdeviceptr x = 0, y = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&x, kN * 4), kSuccess);
  ASSERT_EQ(d.cuMemAlloc_v2(&y, kN * 4), kSuccess);
  std::vector<uint32_t> src(kN);
  for (size_t i = 0; i < kN; ++i) src[i] = static_cast<uint32_t>(i * 7);
  ASSERT_EQ(d.cuMemcpyHtoDAsync_v2(x, src.data(), kN * 4, a), kSuccess);
  std::fill(src.begin(), src.end(), 0u);  // pageable: the copy was taken already
  ASSERT_EQ(d.cuEventRecord(done_a, a), kSuccess);
  ASSERT_EQ(d.cuStreamWaitEvent(b, done_a, 0), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoDAsync_v2(y, x, kN * 4, b), kSuccess);
  std::vector<uint32_t> out(kN, 1);
  ASSERT_EQ(d.cuMemcpyDtoHAsync_v2(out.data(), y, kN * 4, b), kSuccess);  // pageable: complete on return
  for (size_t i = 0; i < kN; ++i) ASSERT_EQ(out[i], i * 7) << i;
  d.cuMemFree_v2(x);
  d.cuMemFree_v2(y);
  d.cuEventDestroy_v2(done_a);
  d.cuStreamDestroy_v2(a);
  d.cuStreamDestroy_v2(b);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamModes,
                         ::testing::Values(std::pair<int, uint64_t>{SIMDEVICE_STREAMS_ASYNC, 0},
                                           std::pair<int, uint64_t>{SIMDEVICE_STREAMS_INLINE, 0},
                                           std::pair<int, uint64_t>{SIMDEVICE_STREAMS_ASYNC, 1},
                                           std::pair<int, uint64_t>{SIMDEVICE_STREAMS_ASYNC, 99}));

// ---- Concurrency ----------------------------------------------------------------

// A host function that waits (bounded) until another has run.
struct Rendezvous {
  std::atomic<bool> other_ran{false};
  std::atomic<bool> saw_other{false};
};
void wait_for_other(void* p) {
  auto* r = static_cast<Rendezvous*>(p);
  for (int i = 0; i < 2000 && !r->other_ran; ++i) std::this_thread::sleep_for(1ms);
  r->saw_other = r->other_ran.load();
}
void mark_other(void* p) { static_cast<Rendezvous*>(p)->other_ran = true; }

TEST(SimdeviceStreamConcurrency, IndependentStreamsOverlapAndRunWithTheHost) {
  Device dev;
  auto& d = dev.d;
  CUstream a = dev.stream(kNonBlocking), b = dev.stream(kNonBlocking);
  Rendezvous r;
  // a's work can finish only if b's runs while it waits.
  ASSERT_EQ(d.cuLaunchHostFunc(a, wait_for_other, &r), kSuccess);
  ASSERT_EQ(d.cuLaunchHostFunc(b, mark_other, &r), kSuccess);
  ASSERT_EQ(d.cuStreamSynchronize(a), kSuccess);
  EXPECT_TRUE(r.saw_other);
  // And queued work runs while the host does something else.
  Gate g;
  dev.gate(a, &g);
  for (int i = 0; i < 2000 && !g.entered; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(g.entered);  // started without any synchronising call
  EXPECT_EQ(d.cuStreamQuery(a), kNotReady);
  g.release();
  EXPECT_EQ(d.cuStreamSynchronize(a), kSuccess);
}

TEST(SimdeviceStreamConcurrency, WorkThatMustBeOrderedNeverOverlaps) {
  Device dev;
  auto& d = dev.d;
  Trace trace;
  CUstream blocking = dev.stream(0);
  std::vector<Probe> probes;
  for (int i = 0; i < 6; ++i) probes.push_back(Probe{&trace, i, 3ms});
  // Alternating between a blocking stream and the legacy default stream:
  // each waits for the other, so the six run one at a time, in order.
  for (int i = 0; i < 6; ++i) dev.host(i % 2 == 0 ? blocking : kLegacy, &probes[i]);
  ASSERT_EQ(d.cuCtxSynchronize(), kSuccess);
  EXPECT_EQ(trace.snapshot(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(trace.max_running.load(), 1);
  d.cuStreamDestroy_v2(blocking);
}

// ---- Hand-over between host and workers -------------------------------------

void set_flag(void* p) { static_cast<std::atomic<bool>*>(p)->store(true); }

// Waits (bounded) for a flag that queued work sets, without any call that
// could run the work on this thread.
bool flag_set_within(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20us);
  }
  return true;
}

TEST(SimdeviceStreamHandOver, WorkQueuedAroundTheIdleSpinStartsWithoutASynchronisation) {
  // Idle workers spin a short while, then sleep: work queued just before,
  // at or after that moment, on a queue of its own or behind other work,
  // must still be picked up without the host waiting for it.
  Device dev;
  auto& d = dev.d;
  CUstream streams[2] = {dev.stream(kNonBlocking), dev.stream(kNonBlocking)};
  const std::chrono::microseconds gaps[] = {0us, 10us, 30us, 45us, 50us, 55us, 70us, 120us, 1000us};
  for (int round = 0; round < 6; ++round) {
    for (auto gap : gaps) {
      std::atomic<bool> first{false}, second{false};
      CUstream s = streams[round % 2];
      ASSERT_EQ(d.cuLaunchHostFunc(s, set_flag, &first), kSuccess);
      std::this_thread::sleep_for(gap);
      ASSERT_EQ(d.cuLaunchHostFunc(round % 3 == 0 ? s : streams[(round + 1) % 2], set_flag, &second), kSuccess);
      const bool started = flag_set_within(first, 2000ms) && flag_set_within(second, 2000ms);
      ASSERT_TRUE(started) << "queued work never started (round " << round << ", gap " << gap.count() << " us)";
      std::this_thread::sleep_for(gap);
    }
  }
  // cuStreamQuery only looks: it says not ready until a worker has run the work.
  std::atomic<bool> flag{false};
  ASSERT_EQ(d.cuLaunchHostFunc(streams[0], set_flag, &flag), kSuccess);
  const auto end = std::chrono::steady_clock::now() + 2000ms;
  while (d.cuStreamQuery(streams[0]) == kNotReady && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20us);
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(d.cuStreamQuery(streams[0]), kSuccess);
  for (CUstream s : streams) d.cuStreamDestroy_v2(s);
}

TEST(SimdeviceStreamHandOver, ManyHostThreadsHandingOverShortWorkLoseNone) {
  // Several threads queue short work on streams of their own and the
  // legacy stream and wait in every way, so that hand-overs, spins and
  // sleeps of workers and waiters interleave.
  Device dev;
  auto& d = dev.d;
  CUcontext ctx = nullptr;
  ASSERT_EQ(d.cuCtxGetCurrent(&ctx), kSuccess);
  const int failed = failures_on_threads(d, ctx, 4, [&](int t, std::atomic<int>& failures) {
    CUstream s = nullptr;
    CUevent e = nullptr;
    if (d.cuStreamCreate(&s, t % 2 == 0 ? kNonBlocking : 0) != kSuccess || d.cuEventCreate(&e, 2) != kSuccess) {
      ++failures;
      return;
    }
    for (int i = 0; i < 300; ++i) {
      std::atomic<bool> flag{false};
      CUstream on = i % 17 == 0 ? kLegacy : s;
      if (d.cuLaunchHostFunc(on, set_flag, &flag) != kSuccess) ++failures;
      CUresult r = kSuccess;
      switch (i % 4) {
        case 0: r = d.cuStreamSynchronize(on); break;
        case 1:
          r = d.cuEventRecord(e, on);
          if (r == kSuccess) r = d.cuEventSynchronize(e);
          break;
        case 2:
          if (!flag_set_within(flag, 2000ms)) ++failures;
          break;
        case 3:
          if (i % 8 == 3) std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 5)));
          r = d.cuCtxSynchronize();
          break;
      }
      if (r != kSuccess || !flag.load()) ++failures;
    }
    d.cuEventDestroy_v2(e);
    d.cuStreamDestroy_v2(s);
  });
  EXPECT_EQ(failed, 0);
}

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST(SimdeviceStreamHandOver, IdleWorkersAndWaitingThreadsSleepAfterABoundedSpin) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  // A thread waiting for long work spins only at first, then sleeps.
  Gate g;
  dev.gate(s, &g);
  {
    LateOpener opener(&g, 100ms);
    const double before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
    EXPECT_LT(cpu_ms(CLOCK_THREAD_CPUTIME_ID) - before, 50.0) << "the waiting thread kept spinning";
  }
  // After a burst of short work the workers stop spinning: while the host
  // sleeps, the process uses next to no processor time.
  Probe p{nullptr, 0};
  Trace trace;
  p.trace = &trace;
  for (int i = 0; i < 64; ++i) dev.host(s, &p);
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  std::this_thread::sleep_for(5ms);
  const double before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - before, 50.0) << "idle workers kept spinning";
  d.cuStreamDestroy_v2(s);
}

// ---- Synchronisation calls --------------------------------------------------

TEST(SimdeviceStreamSync, QueriesSayNotReadyUntilTheWorkIsDone) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  CUevent before = dev.event(), after = dev.event(0);
  CUevent start = dev.event(0);
  ASSERT_EQ(d.cuEventRecord(before, s), kSuccess);
  ASSERT_EQ(d.cuEventRecord(start, s), kSuccess);
  Gate g;
  dev.gate(s, &g);
  ASSERT_EQ(d.cuEventRecord(after, s), kSuccess);
  EXPECT_EQ(d.cuEventQuery(before), kSuccess);  // recorded before the gate
  EXPECT_EQ(d.cuEventQuery(after), kNotReady);
  EXPECT_EQ(d.cuStreamQuery(s), kNotReady);
  float ms = 0;
  EXPECT_EQ(d.cuEventElapsedTime(&ms, start, after), kNotReady);
  {
    LateOpener opener(&g, 20ms);
    ASSERT_EQ(d.cuEventSynchronize(after), kSuccess);  // waits for the gate
    EXPECT_TRUE(g.open);
  }
  EXPECT_EQ(d.cuEventQuery(after), kSuccess);
  EXPECT_EQ(d.cuStreamQuery(s), kSuccess);
  ASSERT_EQ(d.cuEventElapsedTime(&ms, start, after), kSuccess);
  EXPECT_GE(ms, 15.0f);  // the gate stayed shut about 20 ms in between

  Gate g2;
  dev.gate(s, &g2);
  {
    LateOpener opener(&g2, 20ms);
    ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
    EXPECT_TRUE(g2.open);
  }
  Gate g3;
  dev.gate(s, &g3);
  {
    LateOpener opener(&g3, 20ms);
    ASSERT_EQ(d.cuCtxSynchronize(), kSuccess);
    EXPECT_TRUE(g3.open);
  }
  for (CUevent e : {before, after, start}) d.cuEventDestroy_v2(e);
  d.cuStreamDestroy_v2(s);
}

TEST(SimdeviceStreamSync, StreamWaitEventHoldsTheOtherStreamBack) {
  Device dev;
  auto& d = dev.d;
  CUstream a = dev.stream(kNonBlocking), b = dev.stream(kNonBlocking);
  CUevent e = dev.event();
  Trace trace;
  Probe pa{&trace, 1}, pb{&trace, 2}, pb_free{&trace, 3};
  Gate g;
  dev.gate(a, &g);
  dev.host(a, &pa);
  ASSERT_EQ(d.cuEventRecord(e, a), kSuccess);
  dev.host(b, &pb_free);  // before the wait: free to run
  ASSERT_EQ(d.cuStreamWaitEvent(b, e, 0), kSuccess);
  dev.host(b, &pb);
  for (int i = 0; i < 2000 && trace.snapshot().empty(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(trace.snapshot(), std::vector<int>{3});
  EXPECT_EQ(d.cuStreamQuery(b), kNotReady);
  g.release();
  ASSERT_EQ(d.cuStreamSynchronize(b), kSuccess);
  EXPECT_EQ(trace.snapshot(), (std::vector<int>{3, 1, 2}));
  // An event never recorded, or recorded on the same stream, waits for nothing.
  CUevent never = dev.event();
  EXPECT_EQ(d.cuStreamWaitEvent(b, never, 0), kSuccess);
  EXPECT_EQ(d.cuStreamQuery(b), kSuccess);
  EXPECT_EQ(d.cuStreamWaitEvent(b, e, 2), kInvalidValue);
  for (CUevent x : {e, never}) d.cuEventDestroy_v2(x);
  d.cuStreamDestroy_v2(a);
  d.cuStreamDestroy_v2(b);
}

// ---- Default streams ----------------------------------------------------------

TEST(SimdeviceDefaultStreams, LegacyStreamWaitsForAndBlocksBlockingStreamsOnly) {
  Device dev;
  auto& d = dev.d;
  CUstream blocking = dev.stream(0), free_stream = dev.stream(kNonBlocking);
  Trace trace;
  Probe legacy{&trace, 1}, after_legacy{&trace, 2}, non_blocking{&trace, 3};
  Gate g;
  dev.gate(blocking, &g);
  dev.host(nullptr, &legacy);          // waits for the gated blocking stream
  dev.host(blocking, &after_legacy);   // behind the gate anyway
  dev.host(free_stream, &non_blocking);  // exempt: runs now
  ASSERT_EQ(d.cuStreamSynchronize(free_stream), kSuccess);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(trace.snapshot(), std::vector<int>{3});
  EXPECT_EQ(d.cuStreamQuery(nullptr), kNotReady);
  g.release();
  ASSERT_EQ(d.cuStreamSynchronize(blocking), kSuccess);
  EXPECT_EQ(trace.snapshot(), (std::vector<int>{3, 1, 2}));

  // A synchronous copy is legacy-stream work: it sees what a blocking
  // stream queued before it, once that has run.
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 64), kSuccess);
  ASSERT_EQ(d.cuMemsetD8_v2(buf, 0, 64), kSuccess);
  Gate g2;
  dev.gate(blocking, &g2);
  ASSERT_EQ(d.cuMemsetD8Async(buf, 0x5a, 64, blocking), kSuccess);
  unsigned char out[64] = {};
  {
    LateOpener opener(&g2, 20ms);
    ASSERT_EQ(d.cuMemcpyDtoH_v2(out, buf, 64), kSuccess);
    EXPECT_TRUE(g2.open);
  }
  for (unsigned char c : out) ASSERT_EQ(c, 0x5a);
  d.cuMemFree_v2(buf);
  d.cuStreamDestroy_v2(blocking);
  d.cuStreamDestroy_v2(free_stream);
}

TEST(SimdeviceDefaultStreams, PerThreadStreamsAreOwnedByTheirThreadAndOrderedWithLegacy) {
  Device dev;
  auto& d = dev.d;
  CUcontext ctx = nullptr;
  ASSERT_EQ(d.cuCtxGetCurrent(&ctx), kSuccess);
  Trace trace;
  Probe mine{&trace, 1}, legacy{&trace, 2}, other_thread{&trace, 3};
  Gate g;
  dev.gate(kPerThread, &g);
  dev.host(kPerThread, &mine);
  // Another thread's per-thread stream is a different stream: it does not
  // wait for this thread's.
  std::thread t([&] {
    ASSERT_EQ(d.cuCtxSetCurrent(ctx), kSuccess);
    ASSERT_EQ(d.cuLaunchHostFunc(kPerThread, probe_fn, &other_thread), kSuccess);
    ASSERT_EQ(d.cuStreamSynchronize(kPerThread), kSuccess);
  });
  t.join();
  EXPECT_EQ(trace.snapshot(), std::vector<int>{3});
  // The legacy default stream waits for it (a blocking stream).
  dev.host(kLegacy, &legacy);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(trace.snapshot(), std::vector<int>{3});
  g.release();
  ASSERT_EQ(d.cuCtxSynchronize(), kSuccess);
  EXPECT_EQ(trace.snapshot(), (std::vector<int>{3, 1, 2}));
}

// ---- Host functions and callbacks ---------------------------------------------

struct CallbackLog {
  Trace* trace;
  int tag;
  CUstream expected_stream;
  std::atomic<bool> stream_ok{false};
};
void callback_fn(CUstream stream, CUresult status, void* p) {
  auto* log = static_cast<CallbackLog*>(p);
  log->stream_ok = stream == log->expected_stream && status == 0;
  log->trace->add(log->tag);
}

TEST(SimdeviceHostFunctions, HostFunctionsAndCallbacksRunInStreamOrder) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  Trace trace;
  std::vector<Probe> probes;
  std::vector<std::unique_ptr<CallbackLog>> logs;
  for (int i = 0; i < 20; ++i) probes.push_back(Probe{&trace, 2 * i});
  for (int i = 0; i < 20; ++i) {
    logs.push_back(std::make_unique<CallbackLog>());
    logs.back()->trace = &trace;
    logs.back()->tag = 2 * i + 1;
    logs.back()->expected_stream = s;
  }
  for (int i = 0; i < 20; ++i) {
    dev.host(s, &probes[i]);
    ASSERT_EQ(d.cuStreamAddCallback(s, callback_fn, logs[i].get(), 0), kSuccess);
  }
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(trace.snapshot(), expected);
  for (auto& l : logs) EXPECT_TRUE(l->stream_ok);
  // Bad arguments are refused and queue nothing.
  EXPECT_EQ(d.cuLaunchHostFunc(s, nullptr, nullptr), kInvalidValue);
  EXPECT_EQ(d.cuStreamAddCallback(s, callback_fn, logs[0].get(), 1), kInvalidValue);
  EXPECT_EQ(d.cuLaunchHostFunc(reinterpret_cast<CUstream>(uintptr_t{0x777777}), probe_fn, &probes[0]),
            kInvalidHandle);
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  EXPECT_EQ(trace.snapshot().size(), 40u);
  d.cuStreamDestroy_v2(s);
}

// ---- Errors, destroy and free with work pending ----------------------------------

TEST(SimdeviceStreamErrors, AFailedTaskIsReportedOnceByTheNextSynchronisation) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 256), kSuccess);
  Gate g;
  dev.gate(s, &g);
  // Both frees are accepted while the memory is still live; the second
  // fails when the stream reaches it.
  ASSERT_EQ(d.cuMemFreeAsync(buf, s), kSuccess);
  ASSERT_EQ(d.cuMemFreeAsync(buf, s), kSuccess);
  Trace trace;
  Probe later{&trace, 7};
  dev.host(s, &later);
  g.release();
  EXPECT_EQ(d.cuStreamSynchronize(s), kInvalidValue);
  EXPECT_EQ(trace.snapshot(), std::vector<int>{7});  // not sticky: later work ran
  EXPECT_EQ(d.cuStreamSynchronize(s), kSuccess);    // reported once
  EXPECT_EQ(d.ledger().allocations, 0u);
  // The same through the context.
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 256), kSuccess);
  Gate g2;
  dev.gate(s, &g2);
  ASSERT_EQ(d.cuMemFreeAsync(buf, s), kSuccess);
  ASSERT_EQ(d.cuMemFreeAsync(buf, s), kSuccess);
  g2.release();
  EXPECT_EQ(d.cuCtxSynchronize(), kInvalidValue);
  EXPECT_EQ(d.cuStreamQuery(s), kSuccess);
  d.cuStreamDestroy_v2(s);
}

TEST(SimdeviceStreamErrors, DestroyingAStreamLetsItsWorkFinish) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(0);
  Trace trace;
  Probe p{&trace, 5};
  Gate g;
  dev.gate(s, &g);
  dev.host(s, &p);
  ASSERT_EQ(d.cuStreamDestroy_v2(s), kSuccess);  // returns at once
  EXPECT_EQ(d.cuStreamQuery(s), kInvalidHandle);
  EXPECT_TRUE(trace.snapshot().empty());
  g.release();
  ASSERT_EQ(d.cuCtxSynchronize(), kSuccess);  // the context still waits for it
  EXPECT_EQ(trace.snapshot(), std::vector<int>{5});
  EXPECT_EQ(d.ledger().streams, 0u);
}

TEST(SimdeviceStreamErrors, FreeWaitsForQueuedWorkThatMayUseTheMemory) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 1 << 20), kSuccess);
  Gate g;
  dev.gate(s, &g);
  ASSERT_EQ(d.cuMemsetD8Async(buf, 1, 1 << 20, s), kSuccess);
  Trace trace;
  Probe p{&trace, 1};
  dev.host(s, &p);
  {
    LateOpener opener(&g, 20ms);
    ASSERT_EQ(d.cuMemFree_v2(buf), kSuccess);
  }
  EXPECT_EQ(trace.snapshot(), std::vector<int>{1});  // ran before the free
  EXPECT_EQ(d.ledger().allocations, 0u);
  // A stream-ordered free happens in order too.
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 64), kSuccess);
  Gate g2;
  dev.gate(s, &g2);
  ASSERT_EQ(d.cuMemFreeAsync(buf, s), kSuccess);
  CUdeviceptr base = 0;
  size_t size = 0;
  EXPECT_EQ(d.cuMemGetAddressRange_v2(&base, &size, buf), kSuccess);  // not yet freed
  g2.release();
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  EXPECT_NE(d.cuMemGetAddressRange_v2(&base, &size, buf), kSuccess);
  d.cuStreamDestroy_v2(s);
}

// ---- Page-locked and pageable host memory ---------------------------------------

TEST(SimdeviceAsyncCopies, PageLockedMemoryIsCopiedWhenTheStreamGetsThere) {
  Device dev;
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 16), kSuccess);
  void* pinned = nullptr;
  ASSERT_EQ(d.cuMemAllocHost_v2(&pinned, 16), kSuccess);
  std::memset(pinned, 0x11, 16);
  Gate g;
  dev.gate(s, &g);
  ASSERT_EQ(d.cuMemcpyHtoDAsync_v2(buf, pinned, 16, s), kSuccess);
  std::memset(pinned, 0x22, 16);  // before the stream gets there: this is copied
  std::vector<unsigned char> pageable(16, 0x33);
  ASSERT_EQ(d.cuMemcpyHtoDAsync_v2(buf + 8, pageable.data(), 8, s), kSuccess);
  std::fill(pageable.begin(), pageable.end(), 0x44);  // after: the staged bytes are copied
  g.release();
  unsigned char out[16];
  ASSERT_EQ(d.cuMemcpyDtoHAsync_v2(out, buf, 16, s), kSuccess);  // pageable: done on return
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0x22);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0x33);
  d.cuMemFreeHost(pinned);
  d.cuMemFree_v2(buf);
  d.cuStreamDestroy_v2(s);
}

// ---- Schedule perturbation --------------------------------------------------------

// Fills a device buffer, copies it back into page-locked memory, and reads
// it: with `sync` after synchronising, otherwise at once. Returns how many
// of the words hold the fill.
int forgotten_sync_program(uint64_t seed, bool sync) {
  Device dev(SIMDEVICE_STREAMS_ASYNC, seed);
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  constexpr size_t kWords = 256;
  CUdeviceptr buf = 0;
  EXPECT_EQ(d.cuMemAlloc_v2(&buf, kWords * 4), kSuccess);
  uint32_t* pinned = nullptr;
  EXPECT_EQ(d.cuMemAllocHost_v2(reinterpret_cast<void**>(&pinned), kWords * 4), kSuccess);
  std::memset(pinned, 0, kWords * 4);
  EXPECT_EQ(d.cuMemsetD32Async(buf, 0xfeed, kWords, s), kSuccess);
  EXPECT_EQ(d.cuMemcpyDtoHAsync_v2(pinned, buf, kWords * 4, s), kSuccess);
  if (sync) EXPECT_EQ(d.cuStreamSynchronize(s), kSuccess);
  int filled = 0;
  for (size_t i = 0; i < kWords; ++i) filled += __atomic_load_n(&pinned[i], __ATOMIC_RELAXED) == 0xfeed;
  EXPECT_EQ(d.cuStreamSynchronize(s), kSuccess);
  d.cuMemFreeHost(pinned);
  d.cuMemFree_v2(buf);
  d.cuStreamDestroy_v2(s);
  return filled;
}

TEST(SimdevicePerturbation, AForgottenSyncGivesAWrongResultReproduciblyBySeed) {
#if defined(STREAMS_TEST_TSAN)
  GTEST_SKIP() << "the unsynchronised read is a data race on purpose";
#endif
  int wrong = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const int first = forgotten_sync_program(seed, false);
    const int again = forgotten_sync_program(seed, false);
    EXPECT_EQ(first, again) << "seed " << seed;
    wrong += first != 256;
    EXPECT_EQ(forgotten_sync_program(seed, true), 256) << "seed " << seed;
  }
  EXPECT_GT(wrong, 0);
}

// Polls a stream and then an event until their work is done; returns how
// many times each answered "not ready".
std::pair<int, int> polls_until_done(uint64_t seed) {
  Device dev(SIMDEVICE_STREAMS_ASYNC, seed);
  auto& d = dev.d;
  CUstream s = dev.stream(kNonBlocking);
  CUdeviceptr buf = 0;
  EXPECT_EQ(d.cuMemAlloc_v2(&buf, 64), kSuccess);
  EXPECT_EQ(d.cuMemsetD32Async(buf, 1, 16, s), kSuccess);
  EXPECT_EQ(d.cuMemsetD32Async(buf, 2, 16, s), kSuccess);
  int stream_polls = 0;
  while (d.cuStreamQuery(s) == kNotReady) ++stream_polls;
  CUevent e = dev.event();
  EXPECT_EQ(d.cuMemsetD32Async(buf, 3, 16, s), kSuccess);
  EXPECT_EQ(d.cuEventRecord(e, s), kSuccess);
  int event_polls = 0;
  while (d.cuEventQuery(e) == kNotReady) ++event_polls;
  uint32_t word = 0;
  EXPECT_EQ(d.cuMemcpyDtoH_v2(&word, buf, 4), kSuccess);
  EXPECT_EQ(word, 3u);
  d.cuEventDestroy_v2(e);
  d.cuMemFree_v2(buf);
  d.cuStreamDestroy_v2(s);
  return {stream_polls, event_polls};
}

// Held work runs as the host polls: each query is a step of the host's, so
// a polling loop ends after a few answers, the same number for the same
// seed (a hold lasts one to three steps), not when a time runs out.
TEST(SimdevicePerturbation, PollingQueriesMoveHeldWorkOnBySteps) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto first = polls_until_done(seed);
    EXPECT_EQ(polls_until_done(seed), first);
    EXPECT_LE(first.first, 6);
    EXPECT_LE(first.second, 9);
  }
}

// ---- Inline mode -----------------------------------------------------------------

TEST(SimdeviceInlineStreams, WorkRunsBeforeTheCallReturns) {
  Device dev(SIMDEVICE_STREAMS_INLINE);
  auto& d = dev.d;
  EXPECT_EQ(d.simdevice_get_stream_mode(), SIMDEVICE_STREAMS_INLINE);
  CUstream s = dev.stream(kNonBlocking);
  Trace trace;
  Probe p{&trace, 1};
  dev.host(s, &p);
  EXPECT_EQ(trace.snapshot(), std::vector<int>{1});
  CUevent e = dev.event();
  ASSERT_EQ(d.cuEventRecord(e, s), kSuccess);
  EXPECT_EQ(d.cuEventQuery(e), kSuccess);
  EXPECT_EQ(d.cuStreamQuery(s), kSuccess);
  // A failure comes back from the call itself, not again later.
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 64), kSuccess);
  ASSERT_EQ(d.cuMemFreeAsync(buf, s), kSuccess);
  EXPECT_EQ(d.cuMemFreeAsync(buf, s), kInvalidValue);
  EXPECT_EQ(d.cuStreamSynchronize(s), kSuccess);
  EXPECT_EQ(d.simdevice_set_stream_mode(7), -1);
  d.cuEventDestroy_v2(e);
  d.cuStreamDestroy_v2(s);
}

// ---- Thread safety ---------------------------------------------------------------

TEST(SimdeviceStreamTables, ConcurrentCreateUseAndDestroyKeepTheLedgerExact) {
  Device dev;
  auto& d = dev.d;
  CUcontext ctx = nullptr;
  ASSERT_EQ(d.cuCtxGetCurrent(&ctx), kSuccess);
  const int failed = failures_on_threads(d, ctx, 6, [&](int t, std::atomic<int>& failures) {
    for (int i = 0; i < 200; ++i) {
      CUstream s = nullptr;
      CUevent e = nullptr;
      CUdeviceptr p = 0;
      uint32_t word = static_cast<uint32_t>(t * 1000 + i), back = 0;
      bool ok = d.cuStreamCreate(&s, i % 2) == kSuccess && d.cuEventCreate(&e, 2) == kSuccess &&
                d.cuMemAlloc_v2(&p, 4 + i) == kSuccess &&
                d.cuMemcpyHtoDAsync_v2(p, &word, 4, s) == kSuccess && d.cuEventRecord(e, s) == kSuccess &&
                d.cuStreamWaitEvent(nullptr, e, 0) == kSuccess &&
                d.cuMemcpyDtoHAsync_v2(&back, p, 4, s) == kSuccess && back == word &&
                d.cuEventQuery(e) == kSuccess && d.cuMemFreeAsync(p, s) == kSuccess &&
                d.cuEventDestroy_v2(e) == kSuccess && d.cuStreamDestroy_v2(s) == kSuccess;
      if (!ok) ++failures;
    }
  });
  EXPECT_EQ(failed, 0);
  auto l = d.ledger();
  EXPECT_EQ(l.streams, 0u);
  EXPECT_EQ(l.events, 0u);
  EXPECT_EQ(l.allocations, 0u);
  EXPECT_EQ(l.allocation_bytes, 0u);
}

// ---- Checking mode: leaks at context destroy -------------------------------------

TEST(SimdeviceCheckMode, ContextDestroyReportsDeviceMemoryStillAllocated) {
  SimDriver d;
  d.simdevice_set_check_mode(1);
  EXPECT_EQ(d.simdevice_get_check_mode(), 1);
  CUcontext ctx = d.init_and_bind();
  CUdeviceptr kept = 0, freed = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&kept, 4321), kSuccess);
  ASSERT_EQ(d.cuMemAlloc_v2(&freed, 999), kSuccess);
  ASSERT_EQ(d.cuMemFree_v2(freed), kSuccess);
  CUcontext again = nullptr;
  ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&again, 0), kSuccess);  // two retains now
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kSuccess);  // still retained: no report
  std::string none = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, "");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kSuccess);
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("4321 bytes"), std::string::npos) << report;
  EXPECT_EQ(report.find("999 bytes"), std::string::npos) << report;
  // Off, nothing is said.
  d.simdevice_set_check_mode(0);
  ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&again, 0), kSuccess);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kSuccess);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  (void)ctx;
}

}  // namespace
}  // namespace simdevice_test
