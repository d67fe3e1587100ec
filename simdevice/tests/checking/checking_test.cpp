// The checking mode's memory checks on small fixture kernels: which
// accesses pass, which fail the launch with which status, what the report
// says, and that a refused access leaves memory as it was.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "simdevice/tests/sim_driver.h"

namespace {

using simdevice_test::SimDriver;

// A bounds violation ends a launch with the second status, a data race with the first, so
// comparing the status already tells which check refused it.
constexpr CUresult kLaunchFailed = 719;
constexpr CUresult kIllegalAddress = 700;

// A copy of the simulated device with the fixtures loaded, in the checking
// mode or not. Each copy has its own workers, so the tests share one of
// each (device_for).
class CheckingDevice {
 public:
  // The check mode is set before the module loads because a module loaded with the mode off keeps
  // running unchecked after it is switched on.
  // AModuleLoadedBeforeTheModeWasOnIsNamedAtItsFirstCheckedLaunch relies on that.
  explicit CheckingDevice(bool check) {
    driver.simdevice_set_launch_threads(4);
    driver.simdevice_set_check_mode(check ? 1 : 0);
    driver.init_and_bind();
    module = driver.load("check_fixtures");
  }
  // Teardown runs in reverse order of use: buffers and module go while the primary context is
  // still held, and the context is released last.
  ~CheckingDevice() {
    free_buffers();
    driver.cuModuleUnload(module);
    driver.cuDevicePrimaryCtxRelease_v2(0);
  }
  // The list is emptied after the frees so that a later call, or the destructor, does not free the
  // same address twice.
  void free_buffers() {
    for (CUdeviceptr p : buffers) EXPECT_EQ(driver.cuMemFree_v2(p), 0);
    buffers.clear();
  }
  // The memory is zeroed so that a test can prove "nothing was written" by comparing with a
  // zero-filled vector. The device object owns the buffer; a test never frees it itself.
  CUdeviceptr alloc(size_t bytes) {
    CUdeviceptr p = 0;
    EXPECT_EQ(driver.cuMemAlloc_v2(&p, bytes), 0);
    EXPECT_EQ(driver.cuMemsetD8_v2(p, 0, bytes), 0);
    buffers.push_back(p);
    return p;
  }
  // The count is in 4-byte words, not bytes: 16 words read back a 64-byte allocation.
  std::vector<uint32_t> words(CUdeviceptr p, size_t count) {
    std::vector<uint32_t> out(count);
    EXPECT_EQ(driver.cuMemcpyDtoH_v2(out.data(), p, count * 4), 0);
    return out;
  }
  // Runs the kernel on the default stream and waits; captures standard
  // error into *report.
  template <class... A>
  CUresult run(const char* kernel, unsigned threads, unsigned shared_bytes, std::string* report, A... args) {
    return run_in(module, kernel, threads, shared_bytes, report, args...);
  }
  // The same with a kernel of another module.
  template <class... A>
  CUresult run_in(CUmodule m, const char* kernel, unsigned threads, unsigned shared_bytes, std::string* report,
                  A... args) {
    CUfunction f = nullptr;
    // A failed lookup returns before the capture starts, so *report keeps what it held before the
    // call.
    if (CUresult r = driver.cuModuleGetFunction(&f, m, kernel)) return r;
    // The launch takes the address of each by-value argument, so nothing converts it to the
    // kernel's parameter type. The caller has to pass the exact width, which is why the tests
    // spell out uint32_t{7} or 3LL.
    void* params[] = {&args...};
    // The capture has to span the launch and the synchronize, since a launch may return before its
    // kernel has run and reported.
    testing::internal::CaptureStderr();
    CUresult r = driver.cuLaunchKernel(f, 1, 1, 1, threads, 1, 1, shared_bytes, nullptr, params, nullptr);
    CUresult s = driver.cuCtxSynchronize();
    *report = testing::internal::GetCapturedStderr();
    // A refused launch takes precedence; otherwise the status comes from the synchronize, where an
    // error of queued work surfaces.
    return r != 0 ? r : s;
  }

  SimDriver driver;
  CUmodule module = nullptr;
  // Holds what alloc handed out and free_buffers has not yet returned.
  std::vector<CUdeviceptr> buffers;
};

// The shared device, its buffers of earlier cases freed.
CheckingDevice& device_for(bool check) {
  // Index 1 is the checking device, index 0 the plain one. Each is built at its first use and
  // lives until the process ends, so state such as loaded modules carries over from one test to
  // the next.
  static std::unique_ptr<CheckingDevice> devices[2];
  std::unique_ptr<CheckingDevice>& d = devices[check ? 1 : 0];
  if (d == nullptr) d = std::make_unique<CheckingDevice>(check);
  // Freeing happens on entry, not when a test ends. Addresses from an earlier alloc are therefore
  // dead after this call, and a loop that calls it per case starts each time without old buffers.
  d->free_buffers();
  return *d;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- Out of bounds ------------------------------------------------------------

TEST(CheckingBounds, StoresInsideAnAllocationPassAndOutsideFailBeforeTheyHappen) {
  struct Case {
    // Signed, so that -1 can address the word before the allocation. Index 16 is byte 16 * 4 = 64,
    // exactly the end, hence "0 bytes past"; index -1 is byte -4, hence "starts 4 bytes before".
    long long index;  // into an allocation of 16 words
    CUresult status;
    const char* report;
  };
  const Case cases[] = {
      {0, 0, ""},
      {15, 0, ""},
      {16, kIllegalAddress, "at offset 64, 0 bytes past its end"},
      {-1, kIllegalAddress, "starts 4 bytes before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index);
    CheckingDevice& d = device_for(true);
    // Three allocations side by side; the middle one is written.
    CUdeviceptr before = d.alloc(64), target = d.alloc(64), after = d.alloc(64);
    std::string report;
    // An ASSERT, because after a wrong status the checks below would be judging the wrong branch.
    ASSERT_EQ(d.run("store_at", 32, 0, &report, target, c.index, uint32_t{7}), c.status) << report;
    if (c.status == 0) {
      EXPECT_EQ(report, "");
      EXPECT_EQ(d.words(target, 16)[c.index], 7u);
      continue;
    }
    // Of the 32 threads launched, the report has to name thread 0 as the offender.
    EXPECT_TRUE(has(report, "out-of-bounds global memory access in kernel store_at, block (0, 0, 0), "
                            "thread (0, 0, 0): write of 4 bytes"))
        << report;
    EXPECT_TRUE(has(report, "(64 bytes)")) << report;
    EXPECT_TRUE(has(report, c.report)) << report;
    // Nothing was written anywhere.
    for (CUdeviceptr p : {before, target, after}) EXPECT_EQ(d.words(p, 16), std::vector<uint32_t>(16)) << report;
  }
}

TEST(CheckingBounds, AWildStoreIntoHostMemoryIsRefused) {
  CheckingDevice& d = device_for(true);
  d.alloc(64);
  // The host's heap, and its stack above the kernel's frames.
  auto heap = std::make_unique<std::array<uint32_t, 4>>(std::array<uint32_t, 4>{1, 2, 3, 4});
  std::string report;
  // Index 2 is aimed at the element holding 3, so a store that slipped through would show up as 99
  // in the comparison below.
  EXPECT_EQ(d.run("store_at", 1, 0, &report, heap->data(), 2LL, uint32_t{99}), kIllegalAddress);
  EXPECT_EQ(*heap, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  // The host address differs from run to run, so only the text up to its "0x" can be matched.
  EXPECT_TRUE(has(report, "write of 4 bytes at 0x")) << report;
#if !defined(__SANITIZE_ADDRESS__) && !(defined(__has_feature) && __has_feature(address_sanitizer))
  // (AddressSanitizer moves locals to its fake stack, where the host's and
  // the kernel's frames cannot be told apart.)
  std::array<uint32_t, 4> canary = {1, 2, 3, 4};
  // The same store again, now aimed at a local of this test rather than at the heap.
  EXPECT_EQ(d.run("store_at", 1, 0, &report, canary.data(), 2LL, uint32_t{99}), kIllegalAddress);
  EXPECT_EQ(canary, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(has(report, "write of 4 bytes at 0x")) << report;
#endif
}

TEST(CheckingBounds, MemcpyPastTheEndIsRefusedWhole) {
  CheckingDevice& d = device_for(true);
  // The source is larger than the destination, so a copy of 17 bytes reads within bounds and only
  // its write goes too far, by one byte.
  CUdeviceptr dst = d.alloc(16), src = d.alloc(64);
  std::vector<uint8_t> bytes(64, 0xab);
  ASSERT_EQ(d.driver.cuMemcpyHtoD_v2(src, bytes.data(), 64), 0);
  std::string report;
  EXPECT_EQ(d.run("copy_bytes", 1, 0, &report, dst, src, uint32_t{16}), 0) << report;
  EXPECT_EQ(d.words(dst, 4), std::vector<uint32_t>(4, 0xabababab));
  // Cleared between the two copies: if the refused one had still moved its 16 fitting bytes, they
  // would show as 0xab instead of 0.
  ASSERT_EQ(d.driver.cuMemsetD8_v2(dst, 0, 16), 0);
  EXPECT_EQ(d.run("copy_bytes", 1, 0, &report, dst, src, uint32_t{17}), kIllegalAddress);
  EXPECT_TRUE(has(report, "write of 17 bytes")) << report;
  EXPECT_EQ(d.words(dst, 4), std::vector<uint32_t>(4, 0));
}

TEST(CheckingBounds, DynamicSharedMemoryHasTheLaunchSize) {
  // 32 threads, 32 words of dynamic shared memory: shift 0 fits, shift 1
  // puts thread 31 one word past the end.
  CheckingDevice& d = device_for(true);
  CUdeviceptr out = d.alloc(32 * 4);
  std::string report;
  // The launch asks for 32 * 4 = 128 bytes of shared memory, and that size, not anything in the
  // module, is the bound being tested.
  ASSERT_EQ(d.run("dynamic_shared_shift", 32, 32 * 4, &report, uint32_t{0}, out), 0) << report;
  std::vector<uint32_t> want(32);
  // Each thread ends up with its right neighbour's number, wrapping at the end: thread 0 gets 1,
  // thread 30 gets 31, thread 31 gets 0.
  for (uint32_t t = 0; t < 32; ++t) want[t] = (t + 1) % 32;
  EXPECT_EQ(d.words(out, 32), want);
  // With shift 1, thread 31 reaches word 32, whose first byte is 128, just past the end. The other
  // threads stay inside, so the report must name thread 31.
  EXPECT_EQ(d.run("dynamic_shared_shift", 32, 32 * 4, &report, uint32_t{1}, out), kIllegalAddress);
  EXPECT_TRUE(has(report, "out-of-bounds dynamic shared memory access")) << report;
  EXPECT_TRUE(has(report, "thread (31, 0, 0)")) << report;
}

TEST(CheckingBounds, ModuleGlobalsConstantsAndLocalsByAddressPass) {
  CheckingDevice& d = device_for(true);
  CUdeviceptr out = d.alloc(64 * 4);
  std::string report;
  ASSERT_EQ(d.run("globals_and_locals", 64, 0, &report, out), 0) << report;
  EXPECT_EQ(report, "");
  // The buffer started as zeros, so a thread whose result never arrived would leave a 0 among the
  // 36s.
  EXPECT_EQ(d.words(out, 64), std::vector<uint32_t>(64, 36));
}

TEST(CheckingBounds, WithoutTheCheckingModeTheNormalModuleRuns) {
  // The same in-bounds store, no report; the checks are not loaded.
  CheckingDevice& d = device_for(false);
  CUdeviceptr target = d.alloc(64);
  std::string report;
  // With the mode off this shows only that a valid store still works; no out-of-bounds store is
  // tried, as nothing would refuse it here.
  EXPECT_EQ(d.run("store_at", 1, 0, &report, target, 3LL, uint32_t{7}), 0);
  EXPECT_EQ(d.words(target, 16)[3], 7u);
  EXPECT_EQ(report, "");
}

// ---- Shared-memory races ---------------------------------------------------------

enum : uint32_t { kRead = 0, kWrite = 1, kAtomic = 2 };

TEST(CheckingRaces, ConflictingAccessesWithoutABarrierBetween) {
  struct Case {
    const char* name;
    uint32_t a, a_kind, b, b_kind, b_word;
    int barrier;
    bool race;
  };
  // A race needs two different threads, the same word, no barrier between them, and a pair of
  // kinds that conflict. The first seven rows vary the kinds that do; each later row removes one
  // of these conditions and must pass silently.
  const Case cases[] = {
      {"write/write", 3, kWrite, 7, kWrite, 0, 0, true},
      {"write/read", 3, kWrite, 7, kRead, 0, 0, true},
      {"read/write", 3, kRead, 7, kWrite, 0, 0, true},
      {"later thread first", 9, kWrite, 2, kRead, 0, 0, true},
      {"atomic/read", 3, kAtomic, 7, kRead, 0, 0, true},
      {"read/atomic", 3, kRead, 7, kAtomic, 0, 0, true},
      {"atomic/write", 3, kAtomic, 7, kWrite, 0, 0, true},
      {"read/read", 3, kRead, 7, kRead, 0, 0, false},
      {"atomic/atomic", 3, kAtomic, 7, kAtomic, 0, 0, false},
      {"one thread", 5, kWrite, 5, kRead, 0, 0, false},
      {"other word", 3, kWrite, 7, kWrite, 1, 0, false},
      {"barrier between", 3, kWrite, 7, kWrite, 0, 1, false},
      {"barrier, then read", 3, kWrite, 7, kRead, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckingDevice& d = device_for(true);
    CUdeviceptr out = d.alloc(33 * 4);
    std::string report;
    // The row's values go to the kernel as they are, so the field types of Case have to match its
    // parameter list in width and order.
    CUresult r = d.run("shared_pair", 32, 0, &report, c.a, c.a_kind, c.b, c.b_kind, c.b_word, c.barrier, out);
    if (!c.race) {
      EXPECT_EQ(r, 0) << report;
      EXPECT_EQ(report, "");
      continue;
    }
    EXPECT_EQ(r, kLaunchFailed);
    EXPECT_TRUE(has(report, "shared-memory data race in kernel shared_pair, block (0, 0, 0)")) << report;
    // The thread that ran second is the reporter; both are named.
    uint32_t first = c.a < c.b ? c.a : c.b, second = c.a < c.b ? c.b : c.a;
    EXPECT_TRUE(has(report, "thread (" + std::to_string(second) + ", 0, 0)")) << report;
    EXPECT_TRUE(has(report, "thread (" + std::to_string(first) + ", 0, 0)")) << report;
    EXPECT_TRUE(has(report, "static shared memory offset")) << report;
  }
}

TEST(CheckingRaces, AtomicsOfEveryThreadOnOneCounterPass) {
  CheckingDevice& d = device_for(true);
  CUdeviceptr out = d.alloc(4);
  std::string report;
  ASSERT_EQ(d.run("shared_counter", 256, 0, &report, out), 0) << report;
  // A lost increment would leave less than 256, so this checks the counting as well as the absence
  // of a race report.
  EXPECT_EQ(d.words(out, 1)[0], 256u);
}

// ---- Every module, however it is loaded ---------------------------------------

enum class Load { kFile, kMemory, kMemoryEx };

CUmodule load_as(SimDriver& driver, const std::string& name, Load how) {
  CUmodule m = nullptr;
  const std::string path = simdevice_test::kernel_module(name);
  // An image added later may make the outer vector reallocate, but that moves the inner vectors
  // without moving their bytes, so pointers already given to the driver stay valid. Nothing is
  // removed until the process ends.
  static std::vector<std::vector<unsigned char>> images;  // kept while loaded
  if (how == Load::kFile) {
    // On failure the test is marked failed but goes on, and the caller gets a null module.
    EXPECT_EQ(driver.cuModuleLoad(&m, path.c_str()), 0);
    return m;
  }
  images.push_back(simdevice_test::read_file(path));
  if (how == Load::kMemory)
    EXPECT_EQ(driver.cuModuleLoadData(&m, images.back().data()), 0);
  else
    EXPECT_EQ(driver.cuModuleLoadDataEx(&m, images.back().data(), 0, nullptr, nullptr), 0);
  return m;
}

TEST(CheckingLoads, APlantedStoreFailsFromAFileAndFromMemoryAlike) {
  const std::pair<Load, const char*> loads[] = {
      {Load::kFile, "cuModuleLoad"}, {Load::kMemory, "cuModuleLoadData"}, {Load::kMemoryEx, "cuModuleLoadDataEx"}};
  for (auto [how, what] : loads) {
    SCOPED_TRACE(what);
    CheckingDevice& d = device_for(true);
    // A further load of the module the fixture already holds; launches below go through this
    // handle, so they exercise the way it was loaded.
    CUmodule m = load_as(d.driver, "check_fixtures", how);
    ASSERT_NE(m, nullptr);
    CUdeviceptr before = d.alloc(64), target = d.alloc(64), after = d.alloc(64);
    std::string report;
    EXPECT_EQ(d.run_in(m, "store_at", 1, 0, &report, target, 3LL, uint32_t{7}), 0) << report;
    EXPECT_EQ(report, "");
    // Word 16 starts at byte 64, the end of the target. The value is 9 rather than 7 so that a
    // stray write could be told from the permitted one.
    EXPECT_EQ(d.run_in(m, "store_at", 1, 0, &report, target, 16LL, uint32_t{9}), kIllegalAddress);
    EXPECT_TRUE(has(report, "out-of-bounds global memory access in kernel store_at")) << report;
    std::vector<uint32_t> want(16);
    // The valid store of the first launch must survive the refused second one.
    want[3] = 7;
    EXPECT_EQ(d.words(target, 16), want);
    for (CUdeviceptr p : {before, after}) EXPECT_EQ(d.words(p, 16), std::vector<uint32_t>(16));
    // The device is shared, so the handle has to be given back here; free_buffers covers only
    // memory.
    EXPECT_EQ(d.driver.cuModuleUnload(m), 0);
  }
}

// A race between threads 3 and 7 on a shared word: caught only by a
// module's checked build.
CUresult run_race(CheckingDevice& d, CUmodule m, std::string* report) {
  // Allocated through the device's list, so repeated calls pile up buffers until free_buffers or
  // the destructor runs.
  CUdeviceptr out = d.alloc(33 * 4);
  // The same arguments as the "write/write" row of the race table: threads 3 and 7 both write word
  // 0, with barrier 0.
  return d.run_in(m, "shared_pair", 32, 0, report, uint32_t{3}, uint32_t{kWrite}, uint32_t{7}, uint32_t{kWrite},
                  uint32_t{0}, 0, out);
}

TEST(CheckingLoads, AModuleWithoutACheckedBuildIsNamedOnceAndRunsUnchecked) {
  // A device of its own instead of the shared one: the notice appears once per module, so an
  // earlier load in a shared copy could already have used it up.
  CheckingDevice d(true);
  const std::string path = simdevice_test::kernel_module("unchecked_fixtures");
  testing::internal::CaptureStderr();
  // Loaded three times, two ways: one module.
  CUmodule first = load_as(d.driver, "unchecked_fixtures", Load::kFile);
  CUmodule second = load_as(d.driver, "unchecked_fixtures", Load::kFile);
  CUmodule third = load_as(d.driver, "unchecked_fixtures", Load::kMemory);
  std::string told = testing::internal::GetCapturedStderr();
  // Compared whole, not searched, so a second notice from the second or third load would fail the
  // test.
  EXPECT_EQ(told,
            "zor simdevice: checking mode: kernel module " + path +
                " carries no checked build (zor_add_kernel_module builds one into it; by hand, "
                "seal_module.py --checked), so it runs without access checks\n");
  std::string report;
  for (CUmodule m : {first, second, third}) {
    // Status 0 despite the planted race shows that this module really runs without checks.
    EXPECT_EQ(run_race(d, m, &report), 0);
    EXPECT_EQ(report, "");  // neither the race nor the module again
  }
  // The checked module's build catches the same race.
  EXPECT_EQ(run_race(d, d.module, &report), kLaunchFailed);
  EXPECT_TRUE(has(report, "shared-memory data race in kernel shared_pair")) << report;
  // Three loads gave three handles to release, even though the notice treats them as one module.
  for (CUmodule m : {first, second, third}) EXPECT_EQ(d.driver.cuModuleUnload(m), 0);
}

TEST(CheckingLoads, AModuleLoadedBeforeTheModeWasOnIsNamedAtItsFirstCheckedLaunch) {
  // Also a private device, because the test switches the check mode midway, which would spoil the
  // shared unchecked copy for other tests.
  CheckingDevice d(false);
  std::string report;
  d.driver.simdevice_set_check_mode(1);
  // Loaded by the fixture with the mode off: it runs unchecked, and says so
  // once.
  EXPECT_EQ(run_race(d, d.module, &report), 0);
  // The notice comes with the launch here, not the load, so it lands in the report that run_in
  // captures.
  EXPECT_EQ(occurrences(report, "runs without access checks"), 1u) << report;
  EXPECT_TRUE(has(report, "kernel module " + simdevice_test::kernel_module("check_fixtures") +
                              " was loaded before the checking mode was switched on"))
      << report;
  // The second launch stays silent and still misses the race: naming the module does not turn its
  // checks on.
  EXPECT_EQ(run_race(d, d.module, &report), 0);
  EXPECT_EQ(report, "");
  // Loaded again, from memory, it is checked.
  CUmodule again = load_as(d.driver, "check_fixtures", Load::kMemory);
  EXPECT_EQ(run_race(d, again, &report), kLaunchFailed);
  EXPECT_TRUE(has(report, "shared-memory data race in kernel shared_pair")) << report;
  EXPECT_FALSE(has(report, "runs without access checks")) << report;
  EXPECT_EQ(d.driver.cuModuleUnload(again), 0);
}

TEST(CheckingLoads, OutsideTheCheckingModeNothingIsSaidOfUncheckedModules) {
  CheckingDevice& d = device_for(false);
  // The load gets its own capture, since run_in records only what is printed during a launch and
  // its synchronize.
  testing::internal::CaptureStderr();
  CUmodule m = load_as(d.driver, "unchecked_fixtures", Load::kMemory);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string report;
  // The race passes with status 0 and an empty report, so neither the load nor the first launch
  // mentions the module.
  EXPECT_EQ(run_race(d, m, &report), 0);
  EXPECT_EQ(report, "");
  EXPECT_EQ(d.driver.cuModuleUnload(m), 0);
}

}  // namespace
