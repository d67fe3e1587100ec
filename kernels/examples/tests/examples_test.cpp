// The example kernels on the simulated device against their plain C++
// references (bit for bit), with inline and asynchronous streams, under
// schedule perturbation and in the checking mode; and the checking mode
// catching each planted bug with a report naming kernel, block and
// threads.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/examples/reference.h"
#include "simdevice/tests/sim_driver.h"

namespace {

using simdevice_test::SimDriver;

// Runs each example kernel on the simulated device and the matching function of reference.h on the
// same host data, then compares the two results. Device owns the context, module, stream and
// buffers; device_for keeps one per mode and module and frees its buffers on each request, so a
// device pointer is good only until the next request for that device. The Examples tests repeat
// their cases under every entry of kModes. The PlantedBugs tests use a checking device instead and
// look for the expected texts in what it writes to standard error.
constexpr CUresult kLaunchFailed = 719;
constexpr CUresult kIllegalAddress = 700;

// How the device runs the work: stream mode, perturbation seed, checking.
struct Mode {
  // Used as the gtest suffix and as part of device_for's key, so it must be unique within kModes
  // and hold only letters, digits and underscores.
  const char* name;
  int streams;
  uint64_t perturb_seed;
  bool check;
};

const Mode kModes[] = {
    {"inline", SIMDEVICE_STREAMS_INLINE, 0, false},
    {"async", SIMDEVICE_STREAMS_ASYNC, 0, false},
    {"perturb_1", SIMDEVICE_STREAMS_ASYNC, 1, false},
    {"perturb_77", SIMDEVICE_STREAMS_ASYNC, 77, false},
    {"perturb_9001", SIMDEVICE_STREAMS_ASYNC, 9001, false},
    {"checked", SIMDEVICE_STREAMS_ASYNC, 0, true},
};

// A device with a module loaded and a stream of its own. Each is a copy of
// the simulated device with its own workers, so tests share one per mode
// (device_for) rather than make one each.
class Device {
 public:
  // The settings come before the module is loaded. Checking above all needs this order: a module
  // loaded while the mode is off runs without access checks.
  Device(const Mode& mode, const char* module_name) {
    driver_.simdevice_set_launch_threads(4);
    driver_.simdevice_set_stream_mode(mode.streams);
    driver_.simdevice_set_perturbation(mode.perturb_seed);
    driver_.simdevice_set_check_mode(mode.check ? 1 : 0);
    context_ = driver_.init_and_bind();
    module_ = driver_.load(module_name);
    if (driver_.cuStreamCreate(&stream_, gantry::driver::sys::CU_STREAM_NON_BLOCKING) != 0) throw std::runtime_error("cuStreamCreate");
  }
  // Tears down in reverse order of creation: free_buffers first waits for the stream, so nothing
  // still uses the memory, the stream or the module when they go, and the context is released
  // last.
  ~Device() {
    free_buffers();
    driver_.cuStreamDestroy_v2(stream_);
    driver_.cuModuleUnload(module_);
    driver_.cuDevicePrimaryCtxRelease_v2(0);
  }
  // Frees every buffer of the earlier cases.
  void free_buffers() {
    // Work still queued may read or write these buffers, so the stream must be idle before the
    // first one is freed.
    driver_.cuStreamSynchronize(stream_);
    for (CUdeviceptr p : buffers_) EXPECT_EQ(driver_.cuMemFree_v2(p), 0);
    buffers_.clear();
  }

  // A device buffer holding `values` (copied on the stream).
  template <class T>
  CUdeviceptr upload(const std::vector<T>& values) {
    CUdeviceptr p = alloc(values.size() * sizeof(T));
    // An empty vector still gets a buffer from alloc, so the kernel receives a real pointer even
    // in the n = 0 cases; only the copy is left out.
    if (!values.empty())
      EXPECT_EQ(driver_.cuMemcpyHtoDAsync_v2(p, values.data(), values.size() * sizeof(T), stream_), 0);
    return p;
  }
  // Device keeps the pointer and frees it in free_buffers, so callers must not. A size of zero is
  // raised to one byte because cuMemAlloc refuses zero.
  CUdeviceptr alloc(size_t bytes) {
    CUdeviceptr p = 0;
    EXPECT_EQ(driver_.cuMemAlloc_v2(&p, bytes == 0 ? 1 : bytes), 0);
    buffers_.push_back(p);
    return p;
  }
  // Queues the copy behind earlier work on the stream and then waits, so the vector is filled
  // before it is returned. The caller gives the count in elements of T, not in bytes.
  template <class T>
  std::vector<T> download(CUdeviceptr p, size_t count) {
    std::vector<T> values(count);
    if (count > 0) EXPECT_EQ(driver_.cuMemcpyDtoHAsync_v2(values.data(), p, count * sizeof(T), stream_), 0);
    EXPECT_EQ(driver_.cuStreamSynchronize(stream_), 0);
    return values;
  }

  // Launches `kernel` on the stream and waits for it; the first failure of
  // the launch or of the wait.
  template <class... A>
  CUresult run(const char* kernel, std::array<unsigned, 3> grid, std::array<unsigned, 3> block, A... args) {
    CUfunction f = nullptr;
    if (CUresult r = driver_.cuModuleGetFunction(&f, module_, kernel)) return r;
    // Holds the addresses of run's own copies of the arguments. The driver reads each one with the
    // size of the kernel's parameter, so callers must pass exactly that type, as in uint32_t{512},
    // and at least one argument.
    void* params[] = {&args...};
    CUresult r = driver_.cuLaunchKernel(f, grid[0], grid[1], grid[2], block[0], block[1], block[2], 0, stream_,
                                        params, nullptr);
    // Waits even if the launch failed, so the stream is idle on return in either case; a launch
    // error takes precedence over one found while waiting.
    CUresult s = driver_.cuStreamSynchronize(stream_);
    return r != 0 ? r : s;
  }

 private:
  SimDriver driver_;
  CUcontext context_ = nullptr;
  CUmodule module_ = nullptr;
  CUstream stream_ = nullptr;
  std::vector<CUdeviceptr> buffers_;
};

// The device of `mode` with `module_name` loaded, made once per test
// program; its buffers of earlier tests freed.
Device& device_for(const Mode& mode, const char* module_name) {
  // The key joins mode and module, such as "checked/example_bugs", so the checked entry of kModes
  // and kCheckedMode would share a device for the same module. Holding the devices by pointer
  // keeps returned references valid as the map grows.
  static std::map<std::string, std::unique_ptr<Device>> devices;
  std::unique_ptr<Device>& d = devices[std::string(mode.name) + "/" + module_name];
  if (d == nullptr) d = std::make_unique<Device>(mode, module_name);
  d->free_buffers();
  return *d;
}

// Division rounded up: 1000 keys in blocks of 256 give 1255 / 256 = 4 blocks, the last one partly
// filled. per_block must not be zero.
unsigned blocks_for(uint32_t n, uint32_t per_block) { return (n + per_block - 1) / per_block; }

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Bitwise comparison of float results: the kernels promise the same bits.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  // Guards the loop below from reading past the shorter vector. An ASSERT here leaves only this
  // helper, so the calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(float))) << "element " << i << ": " << got[i] << " vs " << want[i];
}

// Holds no state of its own: the tests fetch their device from device_for, and buffers of a
// finished test stay allocated until that device is next requested.
class Examples : public testing::TestWithParam<Mode> {};

TEST_P(Examples, TiledSgemmMatchesTheTripleLoop) {
  struct Case {
    uint32_t m, n, k;
  };
  // Sizes below, at and just above multiples of 16 and 64, so that partly filled tiles and blocks
  // occur in each dimension; {130, 129, 40} needs a grid of 3 by 3.
  const Case cases[] = {{1, 1, 1}, {16, 16, 16}, {17, 33, 45}, {64, 48, 80}, {5, 70, 3}, {31, 1, 129}, {130, 129, 40}};
  Device& device = device_for(GetParam(), "examples");
  for (const Case& c : cases) {
    // Derived from the shape so that each case has its own repeatable data: {17, 33, 45} gives
    // 17000051 + 33297 + 45 = 17033393. b takes the next seed so that it differs from a.
    uint32_t seed = c.m * 1000003u + c.n * 1009u + c.k;
    SCOPED_TRACE(testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " seed " << seed);
    auto a = random_floats(size_t{c.m} * c.k, seed), b = random_floats(size_t{c.k} * c.n, seed + 1);
    std::vector<float> want(size_t{c.m} * c.n);
    examples_reference::sgemm(a.data(), b.data(), want.data(), c.m, c.n, c.k);
    CUdeviceptr da = device.upload(a), db = device.upload(b), dc = device.alloc(want.size() * sizeof(float));
    // Grid x covers the n columns and grid y the m rows, the reverse of the order in the case: {5,
    // 70, 3} runs as 2 blocks in x and 1 in y.
    ASSERT_EQ(device.run("sgemm_tiled", {blocks_for(c.n, 64), blocks_for(c.m, 64), 1}, {16, 16, 1}, da, db, dc,
                         c.m, c.n, c.k),
              0);
    expect_same_bits(device.download<float>(dc, want.size()), want);
  }
}

TEST_P(Examples, BlockReduceMatchesTheSameTree) {
  struct Case {
    uint32_t n, grid, block;
  };
  // The reference needs blocks that are multiples of 32 and at most 1024 threads, since it keeps
  // 32 warp sums. With n = 31 and two blocks of 96, the second block has no input and must give 0.
  const Case cases[] = {{0, 1, 32}, {1, 1, 32}, {31, 2, 96}, {1000, 3, 64}, {4096, 4, 256}, {100000, 7, 1024}};
  Device& device = device_for(GetParam(), "examples");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " grid " << c.grid << " block " << c.block);
    auto in = random_floats(c.n, c.n + 17);
    CUdeviceptr din = device.upload(in), dout = device.alloc(c.grid * sizeof(float));
    ASSERT_EQ(device.run("block_reduce", {c.grid, 1, 1}, {c.block, 1, 1}, din, c.n, dout), 0);
    // The reference takes the same grid and block because the order of additions depends on both.
    // For {1000, 3, 64} the stride is 192, so the first thread of block 1 adds elements 64, 256,
    // 448, 640 and 832.
    expect_same_bits(device.download<float>(dout, c.grid),
                     examples_reference::block_reduce(in.data(), c.n, c.grid, c.block));
  }
}

TEST_P(Examples, HistogramCountsEveryByteOnce) {
  struct Case {
    uint32_t n, grid, block;
    bool one_value;  // every byte the same: all threads contend for one bin
  };
  const Case cases[] = {{0, 1, 32, false},     {1, 1, 1, false},         {1000, 3, 100, false},
                        {65536, 8, 256, false}, {12345, 5, 1024, false}, {5000, 4, 128, true}};
  Device& device = device_for(GetParam(), "examples");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " grid " << c.grid << " block " << c.block);
    std::mt19937 rng(c.n);
    std::vector<uint8_t> data(c.n);
    for (uint8_t& x : data) x = c.one_value ? 200 : static_cast<uint8_t>(rng());
    // The kernel adds to the histogram it is given.
    std::vector<uint32_t> start(256);
    // Starting from non-zero counts shows a kernel that overwrites or clears the bins. In the
    // one-value case bin 200 starts at 600 and must end at 5600.
    for (uint32_t b = 0; b < 256; ++b) start[b] = b * 3;
    CUdeviceptr ddata = device.upload(data), dhist = device.upload(start);
    ASSERT_EQ(device.run("histogram_u8", {c.grid, 1, 1}, {c.block, 1, 1}, ddata, c.n, dhist), 0);
    std::vector<uint32_t> want = examples_reference::histogram(data.data(), c.n);
    for (uint32_t b = 0; b < 256; ++b) want[b] += start[b];
    EXPECT_EQ(device.download<uint32_t>(dhist, 256), want);
  }
}

TEST_P(Examples, BitonicSortSortsEachBlock) {
  struct Case {
    uint32_t total, block;
    uint32_t distinct;  // keys drawn from [0, distinct) (0: any value)
  };
  // Several totals leave the last block short: 1000 keys in blocks of 256 leave 232 for the
  // fourth. Drawing 3000 keys from only 7 values tests long runs of duplicates.
  const Case cases[] = {{1, 1, 0},    {2, 2, 0},      {33, 64, 0},      {1000, 256, 0},
                        {1024, 1024, 0}, {3000, 512, 7}, {700, 128, 0}};
  Device& device = device_for(GetParam(), "examples");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << " block " << c.block);
    std::mt19937 rng(c.total + c.block);
    std::vector<uint32_t> keys(c.total);
    for (uint32_t& k : keys) k = c.distinct != 0 ? rng() % c.distinct : rng();
    // A real key with the padding's value must not get lost: of 33 keys in a block of 64, keys[16]
    // must come back at index 32, the last real place.
    if (c.total > 3) keys[c.total / 2] = UINT32_MAX;  // equal to the padding
    CUdeviceptr dkeys = device.upload(keys);
    ASSERT_EQ(device.run("bitonic_sort", {blocks_for(c.total, c.block), 1, 1}, {c.block, 1, 1}, dkeys, c.total), 0);
    // Turns keys into the expected result in place. This has to follow run, since the same vector
    // was the source of the upload.
    examples_reference::sort_segments(keys.data(), c.total, c.block);
    EXPECT_EQ(device.download<uint32_t>(dkeys, c.total), keys);
  }
}

TEST_P(Examples, KnnTopKMatchesAFullSort) {
  struct Case {
    uint32_t queries, database, dims, k;
    bool ties;  // coordinates from a small grid, with duplicated vectors
  };
  // k must not exceed the database size, because the reference passes begin + k to partial_sort;
  // the first case sits on that limit. 129 vectors are one more than the 128 threads of a block.
  const Case cases[] = {{1, 1, 1, 1, false},    {3, 100, 8, 5, false},  {4, 1000, 16, 16, false},
                        {2, 129, 3, 16, false}, {2, 300, 250, 10, false}, {3, 400, 4, 16, true}};
  Device& device = device_for(GetParam(), "examples");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queries " << c.queries << " database " << c.database << " dims " << c.dims
                                    << " k " << c.k);
    std::vector<float> queries = random_floats(size_t{c.queries} * c.dims, c.database);
    std::vector<float> database = random_floats(size_t{c.database} * c.dims, c.database + 1);
    if (c.ties) {
      // Truncation leaves small whole numbers, for example -1.7 to -3.4 to -3, so squared
      // distances are exact and many are equal.
      for (float& x : database) x = static_cast<float>(static_cast<int>(x * 2.0f));
      for (float& x : queries) x = static_cast<float>(static_cast<int>(x * 2.0f));
      // Copies vector 0 over 1, 3 over 4 and so on. Sources are never overwritten themselves, so
      // each pair has equal distances to any query and the lower index must come first.
      for (uint32_t j = 1; j < c.database; j += 3)
        std::copy_n(&database[size_t{j - 1} * c.dims], c.dims, &database[size_t{j} * c.dims]);
    }
    std::vector<uint32_t> want_index;
    std::vector<float> want_dist;
    examples_reference::knn_topk(queries.data(), c.queries, database.data(), c.database, c.dims, c.k, &want_index,
                                 &want_dist);
    CUdeviceptr dq = device.upload(queries), ddb = device.upload(database);
    CUdeviceptr dindex = device.alloc(want_index.size() * sizeof(uint32_t));
    CUdeviceptr ddist = device.alloc(want_dist.size() * sizeof(float));
    ASSERT_EQ(device.run("knn_topk", {c.queries, 1, 1}, {128, 1, 1}, dq, ddb, c.database, c.dims, c.k, dindex, ddist),
              0);
    EXPECT_EQ(device.download<uint32_t>(dindex, want_index.size()), want_index);
    expect_same_bits(device.download<float>(ddist, want_dist.size()), want_dist);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Examples, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// ---- The checking mode and the planted bugs --------------------------------

const Mode kCheckedMode{"checked", SIMDEVICE_STREAMS_ASYNC, 0, true};

// What one faulty kernel must produce. An empty report list leaves just the checks that
// expect_caught makes for every bug.
struct PlantedBug {
  const char* kernel;
  CUresult status;
  std::vector<std::string> report;  // texts the report must contain
};

// Runs `launch` on a fresh checking device with the bug module; expects the
// status and a report on standard error naming the kernel, a block and
// the threads, and returns the report.
template <class F>
std::string expect_caught(const PlantedBug& bug, F launch) {
  Device& device = device_for(kCheckedMode, "example_bugs");
  // Starts after the device is ready, so output from creating it stays out of the report. The
  // launch in between has to wait for its stream, as run does, or the report could come after the
  // capture ends.
  testing::internal::CaptureStderr();
  CUresult r = launch(device);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, bug.status) << report;
  EXPECT_NE(report.find(std::string("kernel ") + bug.kernel), std::string::npos) << report;
  EXPECT_NE(report.find("block ("), std::string::npos) << report;
  EXPECT_NE(report.find("thread ("), std::string::npos) << report;
  for (const std::string& text : bug.report) EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
  return report;
}

// Moves on by one character after each hit, so overlapping occurrences count separately.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PlantedBugs, SgemmWithoutItsSecondBarrierIsARace) {
  PlantedBug bug{"sgemm_tiled_no_second_barrier", kLaunchFailed, {"shared-memory data race"}};
  std::string report = expect_caught(bug, [](Device& d) {
    // 32 by 32 fits into a single block of 64 by 64 elements, so one block runs and the race lies
    // between its own threads.
    uint32_t m = 32, n = 32, k = 192;  // three slices of k
    CUdeviceptr a = d.upload(random_floats(m * k, 1)), b = d.upload(random_floats(k * n, 2));
    CUdeviceptr c = d.alloc(m * n * sizeof(float));
    return d.run("sgemm_tiled_no_second_barrier", {1, 1, 1}, {16, 16, 1}, a, b, c, m, n, k);
  });
  // Both threads of the race are named.
  EXPECT_GE(count_of(report, "thread ("), 2u) << report;
}

TEST(PlantedBugs, ReduceWithABarrierInADivergentBranchFails) {
  PlantedBug bug{"block_reduce_barrier_in_branch", kLaunchFailed, {}};
  expect_caught(bug, [](Device& d) {
    uint32_t n = 4096;
    CUdeviceptr in = d.upload(random_floats(n, 3)), out = d.alloc(2 * sizeof(float));
    return d.run("block_reduce_barrier_in_branch", {2, 1, 1}, {128, 1, 1}, in, n, out);
  });
}

TEST(PlantedBugs, HistogramReadingOnePastTheEndIsAnIllegalAddress) {
  // The expected texts contain the size n = 1000 set below. Index 1000 is the first byte after the
  // buffer, hence offset 1000 and 0 bytes past the end; change both together.
  PlantedBug bug{"histogram_u8_one_past_end", kIllegalAddress,
                 {"out-of-bounds global memory access", "read of 1 bytes", "(1000 bytes)", "at offset 1000, 0 bytes past its end"}};
  expect_caught(bug, [](Device& d) {
    uint32_t n = 1000;
    CUdeviceptr data = d.upload(std::vector<uint8_t>(n, 5)), hist = d.upload(std::vector<uint32_t>(256));
    return d.run("histogram_u8_one_past_end", {1, 1, 1}, {128, 1, 1}, data, n, hist);
  });
}

TEST(PlantedBugs, BitonicSortWithoutItsStepBarrierIsARace) {
  PlantedBug bug{"bitonic_sort_no_barrier", kLaunchFailed, {"shared-memory data race"}};
  std::string report = expect_caught(bug, [](Device& d) {
    std::vector<uint32_t> keys(512);
    for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = 511 - i;
    CUdeviceptr dkeys = d.upload(keys);
    return d.run("bitonic_sort_no_barrier", {2, 1, 1}, {256, 1, 1}, dkeys, uint32_t{512});
  });
  EXPECT_GE(count_of(report, "thread ("), 2u) << report;
}

TEST(PlantedBugs, KnnScanningOnePastTheEndIsAnIllegalAddress) {
  uint32_t database = 200, dims = 8;
  // The scan's first read past the end starts right after the last vector: 200 * 8 * 4 = byte
  // 6400.
  std::string past = "at offset " + std::to_string(database * dims * 4) + ", 0 bytes past its end";
  PlantedBug bug{"knn_topk_one_past_end", kIllegalAddress, {"out-of-bounds global memory access", "read of 4 bytes", past}};
  expect_caught(bug, [&](Device& d) {
    CUdeviceptr q = d.upload(random_floats(dims, 4)), db = d.upload(random_floats(database * dims, 5));
    CUdeviceptr index = d.alloc(4 * sizeof(uint32_t)), dist = d.alloc(4 * sizeof(float));
    return d.run("knn_topk_one_past_end", {1, 1, 1}, {128, 1, 1}, q, db, database, dims, uint32_t{4}, index, dist);
  });
}

// The bug module's correct kernels pass the checking mode too (the same
// translation unit as the planted variants).
TEST(PlantedBugs, TheCorrectKernelsBesideThemPass) {
  // The same cached device the planted bugs run on, so in the usual order this also shows that it
  // still works after failed launches.
  Device& d = device_for(kCheckedMode, "example_bugs");
  testing::internal::CaptureStderr();
  uint32_t m = 32, n = 32, k = 192;
  auto a = random_floats(m * k, 1), b = random_floats(k * n, 2);
  CUdeviceptr da = d.upload(a), db = d.upload(b), dc = d.alloc(m * n * sizeof(float));
  // EXPECT rather than ASSERT, so that a failure can't leave the test with the capture of standard
  // error still active, which would break the next capture.
  EXPECT_EQ(d.run("sgemm_tiled", {1, 1, 1}, {16, 16, 1}, da, db, dc, m, n, k), 0);
  std::vector<uint32_t> keys(512);
  for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = 511 - i;
  CUdeviceptr dkeys = d.upload(keys);
  EXPECT_EQ(d.run("bitonic_sort", {2, 1, 1}, {256, 1, 1}, dkeys, uint32_t{512}), 0);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "");
  std::vector<float> want(m * n);
  examples_reference::sgemm(a.data(), b.data(), want.data(), m, n, k);
  expect_same_bits(d.download<float>(dc, want.size()), want);
  examples_reference::sort_segments(keys.data(), 512, 256);
  EXPECT_EQ(d.download<uint32_t>(dkeys, 512), keys);
}

}  // namespace
