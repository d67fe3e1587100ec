// The simulated device's module and function tables as launches use them:
// launches and lookups from several threads while other modules come and
// go, handles that outlive their module, a launch queued before its
// module's unload, and attribute and limit changes seen by the next launch.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "simdevice/tests/sim_driver.h"

namespace simdevice_test {
namespace {

constexpr CUresult kSuccess = 0;
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kInvalidHandle = 400;
constexpr int kMaxDynamicShared = 8;  // the function attribute
const auto kPerThread = reinterpret_cast<CUstream>(uintptr_t{2});

// A host function that holds its stream until *open is true.
void wait_until_open(void* open) {
  while (!static_cast<std::atomic<bool>*>(open)->load()) std::this_thread::yield();
}

std::vector<uint32_t> read_back(SimDriver& d, CUdeviceptr p, size_t n) {
  std::vector<uint32_t> out(n);
  EXPECT_EQ(d.cuMemcpyDtoH_v2(out.data(), p, n * 4), kSuccess);
  return out;
}

// Launchers look fill_u32 up by name and launch it on their own
// per-thread stream, while one thread loads, uses and unloads other
// modules (without waiting for their launches) and another changes and
// reads the shared function's attributes. Every lookup finds the one
// handle, every launch runs, and each launcher's buffer holds its last
// value; under ThreadSanitizer this is also the race check of the tables.
TEST(SimdeviceKernelTables, LaunchesAndLookupsRunWhileOtherModulesLoadAndUnload) {
  SimDriver d;
  const CUcontext ctx = d.init_and_bind();
  CUmodule m = d.load("test_kernels");
  CUfunction fill = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&fill, m, "fill_u32"), kSuccess);
  constexpr int kLaunchers = 4;
  constexpr uint32_t kRounds = 150, kWords = 64;
  std::vector<CUdeviceptr> bufs(kLaunchers);
  for (auto& b : bufs) ASSERT_EQ(d.cuMemAlloc_v2(&b, kWords * 4), kSuccess);

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLaunchers; ++t)
    threads.emplace_back([&, t] {
      ASSERT_EQ(d.cuCtxSetCurrent(ctx), kSuccess);
      for (uint32_t round = 1; round <= kRounds; ++round) {
        CUfunction f = nullptr;
        ASSERT_EQ(d.cuModuleGetFunction(&f, m, "fill_u32"), kSuccess) << "launcher " << t << ", round " << round;
        ASSERT_EQ(f, fill) << "launcher " << t << ", round " << round;
        uint32_t value = round * 100 + static_cast<uint32_t>(t), n = kWords;
        void* params[] = {&bufs[t], &value, &n};
        ASSERT_EQ(d.cuLaunchKernel(f, 1, 1, 1, kWords, 1, 1, 0, kPerThread, params, nullptr), kSuccess)
            << "launcher " << t << ", round " << round;
      }
      ASSERT_EQ(d.cuStreamSynchronize(kPerThread), kSuccess);
    });
  threads.emplace_back([&] {
    ASSERT_EQ(d.cuCtxSetCurrent(ctx), kSuccess);
    const char* others[] = {"finalize_verdict_one", "no_finalize"};
    CUstream s = nullptr;
    ASSERT_EQ(d.cuStreamCreate(&s, 1), kSuccess);
    for (int round = 0; !done.load() || round < 10; ++round) {
      CUmodule other = d.load(others[round % 2]);
      CUfunction empty = nullptr, other_fill = nullptr;
      ASSERT_EQ(d.cuModuleGetFunction(&empty, other, "empty_kernel"), kSuccess);
      ASSERT_EQ(d.cuModuleGetFunction(&other_fill, other, "fill_u32"), kSuccess);
      EXPECT_NE(other_fill, fill);
      ASSERT_EQ(d.cuLaunchKernel(empty, 1, 1, 1, 1, 1, 1, 0, s, nullptr, nullptr), kSuccess);
      ASSERT_EQ(d.cuModuleUnload(other), kSuccess);
      EXPECT_EQ(d.cuLaunchKernel(empty, 1, 1, 1, 1, 1, 1, 0, s, nullptr, nullptr), kInvalidHandle);
    }
    ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
    ASSERT_EQ(d.cuStreamDestroy_v2(s), kSuccess);
  });
  threads.emplace_back([&] {
    for (int round = 0; !done.load(); ++round) {
      const int limit = round % 2 == 0 ? 65536 : 49152;
      ASSERT_EQ(d.cuFuncSetAttribute(fill, kMaxDynamicShared, limit), kSuccess);
      int seen = 0;
      ASSERT_EQ(d.cuFuncGetAttribute(&seen, kMaxDynamicShared, fill), kSuccess);
      EXPECT_EQ(seen, limit);
      CUmodule owner = nullptr;
      ASSERT_EQ(d.cuFuncGetModule(&owner, fill), kSuccess);
      EXPECT_EQ(owner, m);
    }
  });
  for (int t = 0; t < kLaunchers; ++t) threads[t].join();
  done = true;
  for (size_t t = kLaunchers; t < threads.size(); ++t) threads[t].join();

  for (int t = 0; t < kLaunchers; ++t)
    EXPECT_EQ(read_back(d, bufs[t], kWords), std::vector<uint32_t>(kWords, kRounds * 100 + t)) << "launcher " << t;
  EXPECT_EQ(d.ledger().modules, 1u);
  for (auto b : bufs) d.cuMemFree_v2(b);
  ASSERT_EQ(d.cuModuleUnload(m), kSuccess);
  EXPECT_EQ(d.ledger().modules, 0u);
}

// A launch queued before its module's unload still runs its kernel (the
// launch keeps the module loaded); once unloaded, the module's handles,
// even of a function launched just before, are refused everywhere, and so
// are handles that never named a function or name one of another context.
TEST(SimdeviceKernelTables, HandlesOfAnUnloadedModuleAreRefusedWhileItsQueuedLaunchStillRuns) {
  SimDriver d;
  ASSERT_EQ(d.simdevice_set_device_count(2), 0);
  const CUcontext other_ctx = d.init_and_bind(1);
  CUmodule other_module = d.load("test_kernels");
  CUfunction other_context_fill = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&other_context_fill, other_module, "fill_u32"), kSuccess);
  d.init_and_bind(0);
  ASSERT_EQ(d.simdevice_set_stream_mode(SIMDEVICE_STREAMS_ASYNC), 0);
  CUmodule m = d.load("test_kernels");
  CUmodule live = d.load("test_kernels");
  CUfunction fill = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&fill, m, "fill_u32"), kSuccess);
  constexpr uint32_t kWords = 256;
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, kWords * 4), kSuccess);
  uint32_t value = 1, n = kWords;
  void* params[] = {&buf, &value, &n};
  ASSERT_EQ(d.cuLaunchKernel(fill, 1, 1, 1, kWords, 1, 1, 0, nullptr, params, nullptr), kSuccess);
  ASSERT_EQ(d.cuCtxSynchronize(), kSuccess);

  CUstream s = nullptr;
  ASSERT_EQ(d.cuStreamCreate(&s, 1), kSuccess);
  std::atomic<bool> open{false};
  ASSERT_EQ(d.cuLaunchHostFunc(s, wait_until_open, &open), kSuccess);
  value = 9;
  ASSERT_EQ(d.cuLaunchKernel(fill, 2, 1, 1, kWords / 2, 1, 1, 0, s, params, nullptr), kSuccess);
  value = 5;  // the queued launch has its own copy
  ASSERT_EQ(d.cuModuleUnload(m), kSuccess);

  int attribute = 0;
  CUmodule owner = nullptr;
  CUfunction found = nullptr;
  struct {
    const char* what;
    CUresult got;
  } cases[] = {
      {"launch of the unloaded module's function", d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, s, params, nullptr)},
      {"cooperative launch of it", d.cuLaunchCooperativeKernel(fill, 1, 1, 1, 1, 1, 1, 0, s, params)},
      {"lookup in the unloaded module", d.cuModuleGetFunction(&found, m, "fill_u32")},
      {"its attribute read", d.cuFuncGetAttribute(&attribute, kMaxDynamicShared, fill)},
      {"its attribute set", d.cuFuncSetAttribute(fill, kMaxDynamicShared, 1024)},
      {"its cache setting", d.cuFuncSetCacheConfig(fill, 1)},
      {"its module asked for", d.cuFuncGetModule(&owner, fill)},
      {"a live module's handle as a function",
       d.cuLaunchKernel(reinterpret_cast<CUfunction>(live), 1, 1, 1, 1, 1, 1, 0, s, params, nullptr)},
      {"a null function", d.cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, s, params, nullptr)},
      {"a function of another context",
       d.cuLaunchKernel(other_context_fill, 1, 1, 1, 1, 1, 1, 0, s, params, nullptr)},
  };
  for (auto c : cases) EXPECT_EQ(c.got, kInvalidHandle) << c.what;

  open = true;
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  EXPECT_EQ(read_back(d, buf, kWords), std::vector<uint32_t>(kWords, 9u));
  EXPECT_EQ(d.ledger().modules, 2u);  // (the ledger waits for queued work)
  d.cuStreamDestroy_v2(s);
  d.cuMemFree_v2(buf);
  ASSERT_EQ(d.cuModuleUnload(live), kSuccess);
  ASSERT_EQ(d.cuCtxSetCurrent(other_ctx), kSuccess);
  ASSERT_EQ(d.cuModuleUnload(other_module), kSuccess);
  EXPECT_EQ(d.ledger().modules, 0u);
}

// The limits a launch checks follow every change at once, on a function
// the thread has just launched: its maximum dynamic shared memory, and the
// device's block and grid limits that the controls override and reset.
TEST(SimdeviceKernelTables, LimitChangesAreSeenByTheNextLaunch) {
  SimDriver d;
  d.init_and_bind();
  CUmodule m = d.load("test_kernels");
  CUfunction f = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&f, m, "empty_kernel"), kSuccess);
  auto launch = [&](unsigned block_x, unsigned grid_y, unsigned shared) {
    return d.cuLaunchKernel(f, 1, grid_y, 1, block_x, 1, 1, shared, nullptr, nullptr, nullptr);
  };
  struct Step {
    const char* what;
    int max_dynamic_shared;  // -1: unchanged
    int block_x_limit;       // -1: unchanged, 0: controls reset
    unsigned block_x, grid_y, shared;
    CUresult expected;
  } steps[] = {
      {"default shared limit", -1, -1, 1, 1, 48 * 1024, kSuccess},
      {"above the default shared limit", -1, -1, 1, 1, 48 * 1024 + 1, kInvalidValue},
      {"raised shared limit", 100000, -1, 1, 1, 100000, kSuccess},
      {"above the raised shared limit", -1, -1, 1, 1, 100001, kInvalidValue},
      {"lowered shared limit", 1024, -1, 1, 1, 1025, kInvalidValue},
      {"at the lowered shared limit", -1, -1, 1, 1, 1024, kSuccess},
      {"block x of 64 under the default", -1, -1, 64, 1, 0, kSuccess},
      {"block x above an overridden limit of 32", -1, 32, 64, 1, 0, kInvalidValue},
      {"block x at the overridden limit", -1, -1, 32, 1, 0, kSuccess},
      {"block x of 64 after the controls' reset", -1, 0, 64, 1, 0, kSuccess},
      {"grid y of 65535 after the reset", -1, -1, 1, 65535, 0, kSuccess},
  };
  for (const Step& step : steps) {
    if (step.max_dynamic_shared >= 0)
      ASSERT_EQ(d.cuFuncSetAttribute(f, kMaxDynamicShared, step.max_dynamic_shared), kSuccess) << step.what;
    if (step.block_x_limit > 0) ASSERT_EQ(d.simdevice_set_attribute(2, step.block_x_limit), 0) << step.what;
    if (step.block_x_limit == 0) d.simdevice_reset_controls();
    EXPECT_EQ(launch(step.block_x, step.grid_y, step.shared), step.expected) << step.what;
  }
  ASSERT_EQ(d.cuCtxSynchronize(), kSuccess);
  d.cuModuleUnload(m);
}

}  // namespace
}  // namespace simdevice_test
