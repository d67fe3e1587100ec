// The kernel language on the simulated device: each kernel of
// language_kernels.cu against a plain C++ reference, with several blocks
// running at once on different workers; barrier divergence in the checking
// mode; old modules refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "simdevice/tests/sim_driver.h"

namespace {

using simdevice_test::SimDriver;

// Launches small kernels that each use one part of the kernel language and compares what they
// write with values computed on the host. The fixture loads the module afresh for each test, and
// upload and zeros record their buffers for TearDown to free. run launches on the default stream
// and waits, so a download after it sees finished results. The barrier divergence tests build on
// the same fixture, launch each kernel with checking on and then off, and read the reports from
// standard error.
constexpr CUresult kSuccess = 0;
constexpr CUresult kInvalidImage = 200;
constexpr CUresult kLaunchFailed = 719;

// Sizes left out count as 1, so {3} is three blocks in a row and {32, 4} a flat block of 128
// threads.
struct Dim {
  unsigned x = 1, y = 1, z = 1;
};

// Loading the module for each test gives its globals their initial values again; the globals test
// relies on that when it expects the counter to start at 7.
class KernelLanguage : public ::testing::Test {
 protected:
  // The module is loaded before any test turns checking on, so its kernels run without access
  // checks even then; the divergence tests need only the barrier reports.
  void SetUp() override {
    ctx_ = d.init_and_bind();
    d.simdevice_set_launch_threads(4);
    module_ = d.load("kernel_language_kernels");
  }
  // Frees the buffers and the module while the context is still current. Modules that a test loads
  // itself are not covered.
  void TearDown() override {
    for (CUdeviceptr p : buffers_) d.cuMemFree_v2(p);
    d.cuModuleUnload(module_);
  }

  CUfunction function(const char* name) {
    CUfunction f = nullptr;
    EXPECT_EQ(d.cuModuleGetFunction(&f, module_, name), kSuccess) << name;
    return f;
  }

  // Copies synchronously, so the source may be a temporary. TearDown frees the buffer. An empty
  // vector gets one byte, as cuMemAlloc refuses a size of zero.
  template <class T>
  CUdeviceptr upload(const std::vector<T>& values) {
    CUdeviceptr p = 0;
    EXPECT_EQ(d.cuMemAlloc_v2(&p, std::max<size_t>(1, values.size() * sizeof(T))), kSuccess);
    buffers_.push_back(p);
    if (!values.empty()) EXPECT_EQ(d.cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(T)), kSuccess);
    return p;
  }
  // Uploads value-initialised elements, so a slot that the kernel fails to write reads as zero
  // rather than as leftover memory.
  template <class T>
  CUdeviceptr zeros(size_t n) {
    return upload(std::vector<T>(n));
  }
  template <class T>
  std::vector<T> download(CUdeviceptr p, size_t n) {
    std::vector<T> out(n);
    EXPECT_EQ(d.cuMemcpyDtoH_v2(out.data(), p, n * sizeof(T)), kSuccess);
    return out;
  }

  // Launches and waits; the launch's status, or the synchronisation's.
  CUresult run(const char* kernel, Dim grid, Dim block, unsigned shared, std::vector<void*> args) {
    // shared is the size in bytes of the extern shared memory. Each entry of args points to a host
    // variable that must have the kernel parameter's exact type and live until the launch returns.
    CUresult r = d.cuLaunchKernel(function(kernel), grid.x, grid.y, grid.z, block.x, block.y, block.z, shared,
                                  nullptr, args.data(), nullptr);
    // A refused launch has queued nothing, so there is nothing to wait for. Faults inside a
    // running kernel show up in the synchronisation below.
    if (r != kSuccess) return r;
    return d.cuCtxSynchronize();
  }

  SimDriver d;
  CUcontext ctx_ = nullptr;
  CUmodule module_ = nullptr;
  std::vector<CUdeviceptr> buffers_;
};

// ---- Globals and indices --------------------------------------------------------

TEST_F(KernelLanguage, DeviceAndConstantGlobalsAreFoundByTheirPtxNames) {
  CUdeviceptr counter = 0, scale = 0, total = 0;
  size_t counter_bytes = 0, scale_bytes = 0, total_bytes = 0;
  ASSERT_EQ(d.cuModuleGetGlobal_v2(&counter, &counter_bytes, module_, "device_counter"), kSuccess);
  ASSERT_EQ(d.cuModuleGetGlobal_v2(&scale, &scale_bytes, module_, "scale"), kSuccess);
  // A variable in a namespace is found by its mangled name, here stats::total_threads; the plain
  // name must fail, as checked below.
  ASSERT_EQ(d.cuModuleGetGlobal_v2(&total, &total_bytes, module_, "_ZN5stats13total_threadsE"), kSuccess);
  EXPECT_EQ(counter_bytes, 4u);
  EXPECT_EQ(scale_bytes, 16u);
  EXPECT_EQ(total_bytes, 8u);
  EXPECT_EQ(download<uint32_t>(counter, 1)[0], 7u);
  EXPECT_EQ(download<float>(scale, 4), (std::vector<float>{0.5f, 2.0f, 4.0f, 8.0f}));
  CUdeviceptr missing = 0;
  EXPECT_NE(d.cuModuleGetGlobal_v2(&missing, nullptr, module_, "total_threads"), kSuccess);

  // The host changes a constant; the kernel reads the new value.
  const float new_scale[4] = {1.0f, -1.0f, 3.0f, 0.25f};
  ASSERT_EQ(d.cuMemcpyHtoD_v2(scale, new_scale, sizeof new_scale), kSuccess);
  const uint32_t n = 150;
  std::vector<float> in(n);
  for (uint32_t i = 0; i < n; ++i) in[i] = static_cast<float>(i) * 1.5f;
  CUdeviceptr in_d = upload(in), out_d = zeros<float>(n);
  uint32_t count = n;
  // Three blocks of 64 make 192 threads for 150 elements. The count keeps the extra threads off
  // the arrays, yet they still add to both counters, hence 192 and not 150.
  ASSERT_EQ(run("use_globals", {3}, {64}, 0, {&in_d, &out_d, &count}), kSuccess);
  auto out = download<float>(out_d, n);
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], in[i] * new_scale[i % 4]) << i;
  EXPECT_EQ(download<uint32_t>(counter, 1)[0], 7u + 192u);
  EXPECT_EQ(download<uint64_t>(total, 1)[0], 192u);
}

TEST_F(KernelLanguage, IndicesInThreeDimensions) {
  const Dim grid{3, 2, 2}, block{4, 3, 2};
  // 12 blocks of 24 threads make 288 threads, each recording 12 numbers.
  const size_t threads = 3 * 2 * 2 * 4 * 3 * 2;
  CUdeviceptr out_d = zeros<uint32_t>(threads * 12);
  ASSERT_EQ(run("record_indices", grid, block, 0, {&out_d}), kSuccess);
  auto out = download<uint32_t>(out_d, threads * 12);
  // Slots run block by block with x fastest, in the order of the loops: thread (2, 1, 0) of block
  // (1, 0, 0) has slot 24 + 4 + 2 = 30.
  size_t slot = 0;
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx)
        for (unsigned tz = 0; tz < block.z; ++tz)
          for (unsigned ty = 0; ty < block.y; ++ty)
            for (unsigned tx = 0; tx < block.x; ++tx, ++slot) {
              std::vector<uint32_t> want = {tx, ty, tz, bx, by, bz, block.x, block.y, block.z, grid.x, grid.y, grid.z};
              std::vector<uint32_t> got(out.begin() + slot * 12, out.begin() + slot * 12 + 12);
              EXPECT_EQ(got, want) << "slot " << slot;
            }
}

// ---- Shared memory and barriers --------------------------------------------------

TEST_F(KernelLanguage, StaticSharedMemoryIsPerBlockWithBlocksOf1024Threads) {
  // 24 blocks over 4 workers; the same permutation for a 1-D and a 3-D block.
  for (Dim block : {Dim{1024, 1, 1}, Dim{16, 8, 8}, Dim{96, 1, 1}}) {
    const uint32_t n = block.x * block.y * block.z, blocks = 24;
    std::vector<float> data(size_t{n} * blocks);
    // Each element has its own value, exact in a float up to the largest, 24575, so data leaking
    // from another block's shared memory would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    CUdeviceptr data_d = upload(data);
    ASSERT_EQ(run("_Z14reverse_blocksPf", {blocks}, block, 0, {&data_d}), kSuccess);
    auto out = download<float>(data_d, data.size());
    // The kernel reverses each block with a shift by one: with n = 1024, thread 0 gets element
    // 1022, thread 1022 gets element 0 and thread 1023 keeps element 1023.
    for (uint32_t b = 0; b < blocks; ++b)
      for (uint32_t t = 0; t < n; ++t)
        ASSERT_EQ(out[size_t{b} * n + t], data[size_t{b} * n + (n - 1 - (t + 1) % n)])
            << "block " << b << " thread " << t << " of " << n;
  }
}

TEST_F(KernelLanguage, ExternSharedMemoryIsSizedByTheLaunch) {
  // The mangled name of a template instance with the argument 3, the same 3 as the rotation in the
  // check below: with n = 32, thread 30 gets element 33 % 32 = 1.
  const char* kernel = "_ZN6rotate14rotate_dynamicILi3EEEvPKfPf";
  for (uint32_t n : {32u, 256u, 1024u}) {
    const uint32_t blocks = 9;
    std::vector<float> in(size_t{n} * blocks);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.25f;
    CUdeviceptr in_d = upload(in), out_d = zeros<float>(in.size());
    ASSERT_EQ(run(kernel, {blocks}, {n}, n * 4, {&in_d, &out_d}), kSuccess);
    auto out = download<float>(out_d, in.size());
    for (uint32_t b = 0; b < blocks; ++b)
      for (uint32_t t = 0; t < n; ++t) ASSERT_EQ(out[b * n + t], in[b * n + (t + 3) % n]) << b << " " << t;
  }
  // More than the default 48 KiB needs the attribute, as on a GPU.
  CUdeviceptr in_d = zeros<float>(64), out_d = zeros<float>(64);
  EXPECT_NE(run(kernel, {1}, {64}, 64 * 1024, {&in_d, &out_d}), kSuccess);
  // Applies to this function alone. The launch that follows equals the one just refused, so only
  // the attribute can account for the different outcome.
  ASSERT_EQ(d.cuFuncSetAttribute(function(kernel), 8, 64 * 1024), kSuccess);
  EXPECT_EQ(run(kernel, {1}, {64}, 64 * 1024, {&in_d, &out_d}), kSuccess);
}

TEST_F(KernelLanguage, SyncthreadsCountAndOr) {
  struct Case {
    Dim block;
    uint32_t modulus;
  };
  // Modulus 1 makes the condition true for every thread; 1001 and 1024 leave only thread 0. Blocks
  // of 7 and 1000 threads end in a partly filled warp.
  for (Case c : {Case{{256}, 3}, Case{{32, 4}, 1}, Case{{1000}, 1001}, Case{{7}, 2}, Case{{1024}, 1024}}) {
    const uint32_t blocks = 5, n = c.block.x * c.block.y;
    CUdeviceptr out_d = zeros<int>(blocks * 3);
    uint32_t modulus = c.modulus;
    ASSERT_EQ(run("barrier_votes", {blocks}, c.block, 0, {&modulus, &out_d}), kSuccess);
    int count = 0;
    // Host count of the threads whose index is a multiple of the modulus: 7 threads with modulus 2
    // give 0, 2, 4 and 6, so 4. The results for "and" and "or" follow from it.
    for (uint32_t t = 0; t < n; ++t) count += t % c.modulus == 0;
    auto out = download<int>(out_d, blocks * 3);
    for (uint32_t b = 0; b < blocks; ++b) {
      EXPECT_EQ(out[b * 3 + 0], count) << n << " threads, modulus " << c.modulus;
      EXPECT_EQ(out[b * 3 + 1], count == static_cast<int>(n) ? 1 : 0);
      EXPECT_EQ(out[b * 3 + 2], count > 0 ? 1 : 0);
    }
  }
}

// ---- Warps ------------------------------------------------------------------------

TEST_F(KernelLanguage, WarpShufflesAndVotesAcrossLaneMasksAndWidths) {
  struct Case {
    uint32_t mask, delta;
    int width;
  };
  // Besides full warps, the masks cover the upper half, a single segment of 8, the even lanes, and
  // just the two outermost lanes. With the even lanes a delta of 2 keeps the sources inside the
  // mask.
  const Case cases[] = {
      {0xffffffffu, 1, 32}, {0xffffffffu, 5, 32}, {0xffffffffu, 3, 8},  {0xffffffffu, 2, 16},
      {0xffff0000u, 4, 16}, {0x0000ff00u, 1, 8},  {0x55555555u, 2, 32}, {0x80000001u, 1, 32},
  };
  const uint32_t blocks = 3, block = 64, n = blocks * block;
  std::vector<uint32_t> in(n);
  // An odd multiplier keeps all values distinct, so a wrong source lane shows. It also keeps the
  // parity of i, so the votes on the low bit pick exactly the odd lanes: 0xaaaaaaaa for a full
  // mask.
  for (uint32_t i = 0; i < n; ++i) in[i] = i * 2654435761u;
  CUdeviceptr in_d = upload(in);
  for (const Case& c : cases) {
    CUdeviceptr out_d = zeros<uint32_t>(size_t{n} * 7);
    uint32_t mask = c.mask, delta = c.delta;
    int width = c.width;
    ASSERT_EQ(run("warp_ops", {blocks}, {block}, 0, {&in_d, &out_d, &mask, &delta, &width}), kSuccess);
    auto out = download<uint32_t>(out_d, size_t{n} * 7);
    const uint32_t w = static_cast<uint32_t>(c.width);
    for (uint32_t i = 0; i < n; ++i) {
      // Rounds the lane down to the start of its segment, which works because widths are powers of
      // two: lane 13 with width 8 gives 8.
      uint32_t lane = i % 32, base = i - lane, seg = lane & ~(w - 1);
      // Lanes outside the mask take no part in the operations, so their seven slots are not
      // compared.
      if (!(c.mask >> lane & 1)) continue;
      // A source lane outside the mask is undefined on a GPU: not compared.
      auto from = [&](int64_t src, int slot) {
        if (src < 0 || !(c.mask >> src & 1)) return;
        EXPECT_EQ(out[size_t{i} * 7 + slot], in[base + src]) << "mask " << std::hex << c.mask << std::dec
                                                              << " width " << w << " lane " << lane << " op " << slot;
      };
      // The source index is taken within the lane's own segment: lane 13 with width 8 gives (91 +
      // 3) % 8 = 6 and so reads lane 8 + 6 = 14.
      from(seg + (lane * 7 + 3) % w, 0);
      // A shift down across the segment's lower edge returns the lane's own value. The signed type
      // matters: lane 1 less a delta of 3 must compare as -2 and not wrap to a huge number.
      from(static_cast<int64_t>(lane) - c.delta < seg ? lane : lane - c.delta, 1);
      // The same rule at the upper edge: with width 8 and delta 3, lane 6 would reach lane 9 of
      // the next segment and so keeps its own value.
      from(lane + c.delta >= seg + w ? lane : lane + c.delta, 2);
      from((lane ^ 5u) >= seg + w ? lane : lane ^ 5u, 3);
      // Only lanes in the mask with an odd input set their bit. The any and all results are then
      // this ballot compared with zero and with the mask.
      uint32_t ballot = 0;
      for (uint32_t l = 0; l < 32; ++l)
        if ((c.mask >> l & 1) && (in[base + l] & 1)) ballot |= 1u << l;
      EXPECT_EQ(out[size_t{i} * 7 + 4], ballot);
      EXPECT_EQ(out[size_t{i} * 7 + 5], ballot != 0 ? 1u : 0u);
      EXPECT_EQ(out[size_t{i} * 7 + 6], ballot == c.mask ? 1u : 0u);
    }
  }
}

TEST_F(KernelLanguage, ShufflesCarryDoublesWhole) {
  const uint32_t n = 256;
  std::vector<double> in(n);
  // Mixes fractions with large terms so that both 32-bit halves of a double matter; losing either
  // half in a shuffle changes the sum.
  for (uint32_t i = 0; i < n; ++i) in[i] = 1.0 / (i + 1) + 1e10 * (i % 3);
  CUdeviceptr in_d = upload(in), out_d = zeros<double>(n / 32);
  ASSERT_EQ(run("warp_sum_double", {2}, {128}, 0, {&in_d, &out_d}), kSuccess);
  auto out = download<double>(out_d, n / 32);
  for (uint32_t warp = 0; warp < n / 32; ++warp) {
    std::vector<double> v(in.begin() + warp * 32, in.begin() + warp * 32 + 32);
    // Each lane adds the value of lane l ^ offset, with offsets 16, 8, 4, 2 and 1, after which
    // lane 0 holds the warp's sum. The new values go to a separate vector because both partners
    // need the old ones.
    for (uint32_t offset = 16; offset > 0; offset /= 2) {
      std::vector<double> next(32);
      for (uint32_t l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ offset];
      v = next;
    }
    EXPECT_EQ(std::memcmp(&out[warp], &v[0], sizeof(double)), 0) << "warp " << warp;
  }
}

// ---- Atomics ---------------------------------------------------------------------

struct AtomicTotals {
  // The struct travels to and from the device as raw bytes and is also passed to the kernel by
  // value, so the order and types of the fields must match the kernel's own declaration.
  int add_i;
  unsigned int add_u;
  unsigned long long add_ull;
  float add_f;
  int min_i, max_i;
  unsigned int min_u, max_u;
  unsigned long long min_ull, max_ull;
  unsigned int and_u, or_u, xor_u;
  int cas_count;
  unsigned int exch_u;
  unsigned long long and_ull, or_ull, xor_ull;
  int and_i, or_i, xor_i;
  unsigned int cas_u;
  float exch_f;
};

// Gives each field a start value that the first operation replaces or leaves no trace of: all ones
// for "and", an extreme for min and max, and zero for the rest.
AtomicTotals initial_totals() {
  AtomicTotals t{};
  t.min_i = 1 << 30;
  t.max_i = -(1 << 30);
  t.min_u = ~0u;
  t.max_u = 0;
  t.min_ull = ~0ull;
  t.max_ull = 0;
  t.and_u = ~0u;
  t.and_ull = ~0ull;
  t.and_i = -1;
  return t;
}

void fold_reference(AtomicTotals& t, uint32_t g) {
  // Starting at 1 lets thread 0 contribute something visible and keeps each thread's value apart
  // from the zero that cas_u starts with.
  uint32_t v = g + 1;
  t.add_i += static_cast<int>(v);
  t.add_u += v;
  // The shift pushes the sum beyond 32 bits: 1536 threads give 1180416 << 20, so an addition done
  // in 32 bits would fail.
  t.add_ull += static_cast<unsigned long long>(v) << 20;
  // Small whole numbers keep the float sum exact in any order: 1536 threads add at most 23040, far
  // below 2^24. That is why expect_totals may compare it for equality.
  t.add_f += static_cast<float>(v % 16);
  t.min_i = std::min(t.min_i, -static_cast<int>(v));
  t.max_i = std::max(t.max_i, -static_cast<int>(v));
  t.min_u = std::min(t.min_u, v);
  t.max_u = std::max(t.max_u, v);
  // Shifted by 33, the low 32 bits are all zero, so a comparison that looked only at the lower
  // half could not tell the values apart.
  t.min_ull = std::min(t.min_ull, static_cast<unsigned long long>(v) << 33);
  t.max_ull = std::max(t.max_ull, static_cast<unsigned long long>(v) << 33);
  t.and_u &= ~(1u << (v % 32));
  t.or_u |= 1u << (v % 32);
  t.xor_u ^= v;
  t.and_ull &= ~(1ull << (v % 64));
  t.or_ull |= 1ull << (v % 64);
  t.xor_ull ^= static_cast<unsigned long long>(v) << 7;
  // Modulo 31 keeps the shift below the sign bit of an int.
  t.and_i &= ~(1 << (v % 31));
  t.or_i |= 1 << (v % 31);
  t.xor_i ^= static_cast<int>(v);
  t.cas_count += 1;
}

// Every field but the order-dependent ones (cas_u, exch_u, exch_f).
void expect_totals(const AtomicTotals& got, const AtomicTotals& want, uint32_t first, uint32_t last,
                   const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(got.add_i, want.add_i);
  EXPECT_EQ(got.add_u, want.add_u);
  EXPECT_EQ(got.add_ull, want.add_ull);
  EXPECT_EQ(got.add_f, want.add_f);
  EXPECT_EQ(got.min_i, want.min_i);
  EXPECT_EQ(got.max_i, want.max_i);
  EXPECT_EQ(got.min_u, want.min_u);
  EXPECT_EQ(got.max_u, want.max_u);
  EXPECT_EQ(got.min_ull, want.min_ull);
  EXPECT_EQ(got.max_ull, want.max_ull);
  EXPECT_EQ(got.and_u, want.and_u);
  EXPECT_EQ(got.or_u, want.or_u);
  EXPECT_EQ(got.xor_u, want.xor_u);
  EXPECT_EQ(got.and_ull, want.and_ull);
  EXPECT_EQ(got.or_ull, want.or_ull);
  EXPECT_EQ(got.xor_ull, want.xor_ull);
  EXPECT_EQ(got.and_i, want.and_i);
  EXPECT_EQ(got.or_i, want.or_i);
  EXPECT_EQ(got.xor_i, want.xor_i);
  EXPECT_EQ(got.cas_count, want.cas_count);
  // One thread's value each: the first CAS, the last exchanges.
  EXPECT_GE(got.cas_u, first + 1);
  EXPECT_LE(got.cas_u, last + 1);
  EXPECT_GE(got.exch_u, first + 1);
  EXPECT_LE(got.exch_u, last + 1);
  // The exchanged float must be a whole number, as each thread's value is; a mixture of two writes
  // would most likely fail here or in the range below.
  EXPECT_EQ(got.exch_f, static_cast<float>(static_cast<uint32_t>(got.exch_f)));
  EXPECT_GE(got.exch_f, static_cast<float>(first + 1));
  EXPECT_LE(got.exch_f, static_cast<float>(last + 1));
}

TEST_F(KernelLanguage, AtomicsOnGlobalAndSharedMemoryWithBlocksOnSeveralWorkers) {
  const uint32_t blocks = 12, block = 128;
  AtomicTotals init = initial_totals();
  CUdeviceptr global_d = upload(std::vector<AtomicTotals>{init});
  CUdeviceptr blocks_d = zeros<AtomicTotals>(blocks);
  ASSERT_EQ(run("atomics", {blocks}, {block}, 0, {&global_d, &blocks_d, &init}), kSuccess);
  AtomicTotals want = initial_totals();
  // Folding in index order is enough, although the device's order varies: these operations give
  // the same totals in any order.
  for (uint32_t g = 0; g < blocks * block; ++g) fold_reference(want, g);
  expect_totals(download<AtomicTotals>(global_d, 1)[0], want, 0, blocks * block - 1, "global");
  auto per_block = download<AtomicTotals>(blocks_d, blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    AtomicTotals local = initial_totals();
    // Threads are numbered across the whole grid: block 2 covers 256 to 383, so its cas_u and
    // exch_u must lie between 257 and 384.
    for (uint32_t t = 0; t < block; ++t) fold_reference(local, b * block + t);
    expect_totals(per_block[b], local, b * block, b * block + block - 1, "shared, block " + std::to_string(b));
  }
}

// ---- Float arithmetic ------------------------------------------------------------

TEST_F(KernelLanguage, FloatMathGivesTheBitsOfPlainCxx) {
  std::vector<float> a, b;
  // Both signed zeros, a subnormal that flushing to zero would lose, and a value near the float
  // maximum whose square overflows. All pairs of them are tested.
  const float specials[] = {0.0f, -0.0f, 1.0f, -2.5f, 3.0e38f, 1.0e-40f, 0.1f, -7.0e-3f, 1234.5678f, 2.0f};
  for (float x : specials)
    for (float y : specials) {
      a.push_back(x);
      b.push_back(y);
    }
  for (int i = 0; i < 200; ++i) {
    a.push_back(std::ldexp(static_cast<float>(i * 37 % 101) - 50.0f, i % 20 - 10) / 3.0f);
    b.push_back(static_cast<float>(i) * 0.7f - 31.0f);
  }
  const uint32_t n = static_cast<uint32_t>(a.size());
  CUdeviceptr a_d = upload(a), b_d = upload(b), out_d = zeros<float>(size_t{n} * 8);
  uint32_t count = n;
  // The 300 pairs need (300 + 63) / 64 = 5 blocks, or 320 threads; the count stops the last 20.
  ASSERT_EQ(run("float_math", {(n + 63) / 64}, {64}, 0, {&a_d, &b_d, &out_d, &count}), kSuccess);
  auto out = download<float>(out_d, size_t{n} * 8);
  for (uint32_t i = 0; i < n; ++i) {
    volatile float x = a[i], y = b[i];  // no constant folding of the reference
    const float want[8] = {std::sqrt(std::fabs(x)), std::fmin(x, y), std::fmax(x, y), x + y, x * y,
                           (x - y) / (y / 3.0f), x * y + x, std::sqrt(x * x + y * y)};
    for (int k = 0; k < 8; ++k) {
      uint32_t got_bits, want_bits;
      std::memcpy(&got_bits, &out[size_t{i} * 8 + k], 4);
      std::memcpy(&want_bits, &want[k], 4);
      // The sign and payload of a NaN may differ between equally valid computations, so only its
      // being a NaN is checked. All other results must match in each bit, which also tells -0.0
      // from 0.0.
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(out[size_t{i} * 8 + k])) << i << " " << k;
      } else {
        EXPECT_EQ(got_bits, want_bits) << "element " << i << " result " << k << ": " << x << ", " << y;
      }
    }
  }
}

// ---- Barrier divergence ----------------------------------------------------------

struct DivergenceCase {
  const char* kernel;
  unsigned threads;
  uint32_t first, last;             // barrier_in_branch's arguments
  std::vector<std::string> report;  // parts of the report in the checking mode
  bool fails_unchecked;             // nobody can go on even without checks
};

// Combines the loaded module and helpers of the fixture with a parameter for each case.
class BarrierDivergence : public KernelLanguage, public ::testing::WithParamInterface<DivergenceCase> {};

TEST_P(BarrierDivergence, FailsTheLaunchWithAReportInTheCheckingMode) {
  const DivergenceCase& c = GetParam();
  CUdeviceptr out_d = zeros<uint32_t>(2 * c.threads);
  uint32_t first = c.first, last = c.last;
  // The argument list must fit the kernel's parameters: barrier_in_branch takes the range of
  // threads before the output, the others only the output.
  std::vector<void*> args = std::string(c.kernel) == "barrier_in_branch" ? std::vector<void*>{&first, &last, &out_d}
                                                                          : std::vector<void*>{&out_d};
  d.simdevice_set_check_mode(1);
  testing::internal::CaptureStderr();
  CUresult r = run(c.kernel, {2}, {c.threads}, 0, args);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, kLaunchFailed) << err;
  EXPECT_NE(err.find(std::string("kernel ") + c.kernel), std::string::npos) << err;
  EXPECT_NE(err.find("block ("), std::string::npos) << err;
  // Searches for parts instead of comparing the whole text, as the output may also hold the
  // one-time message that the module runs without access checks.
  for (const std::string& part : c.report) EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;

  // Without checks the threads that take part meet; the ones that exited
  // are not waited for. A deadlock fails in both modes; nothing hangs.
  d.simdevice_set_check_mode(0);
  testing::internal::CaptureStderr();
  // Repeats the launch on the device that has just failed one, so success here also shows that the
  // earlier failure does not stick.
  r = run(c.kernel, {2}, {c.threads}, 0, args);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, c.fails_unchecked ? kLaunchFailed : kSuccess) << err;
  EXPECT_EQ(err.empty(), !c.fails_unchecked) << err;
}

// In the first case ten threads wait, so "and 2 more" means that the report names eight. The
// expected texts stop before the line number in language_kernels.cu, so edits to that file don't
// break them.
INSTANTIATE_TEST_SUITE_P(
    Kernels, BarrierDivergence,
    ::testing::Values(
        // Threads 0..9 wait; thread 10 exits.
        DivergenceCase{"barrier_in_branch",
                       64,
                       0,
                       10,
                       {"thread (10, 0, 0) exited while threads (0, 0, 0), (1, 0, 0)", "and 2 more wait at",
                        "language_kernels.cu:"},
                       false},
        // Thread 0 exits before the others reach the barrier.
        DivergenceCase{"barrier_in_branch", 64, 1, 64, {"threads (0, 0, 0) exited while thread (1, 0, 0) waits"}, false},
        DivergenceCase{"two_barriers",
                       64,
                       0,
                       0,
                       {"threads (0, 0, 0) wait at the barrier at language_kernels.cu:",
                        "while thread (1, 0, 0) waits at the barrier at language_kernels.cu:"},
                       false},
        DivergenceCase{"shuffle_against_barrier",
                       32,
                       0,
                       0,
                       {"cannot go on", "threads (1, 0, 0), (2, 0, 0)", "wait at a barrier",
                        "threads (0, 0, 0) wait at a warp operation"},
                       true}),
    [](const ::testing::TestParamInfo<DivergenceCase>& info) {
      // first and last belong in the name because barrier_in_branch appears twice and gtest
      // requires unique names, here barrier_in_branch_0_10 and barrier_in_branch_1_64.
      return std::string(info.param.kernel) + "_" + std::to_string(info.param.first) + "_" +
             std::to_string(info.param.last);
    });

TEST_F(KernelLanguage, BlocksWhoseThreadsAllMeetPassTheCheckingMode) {
  d.simdevice_set_check_mode(1);
  CUdeviceptr out_d = zeros<uint32_t>(3 * 64);
  // The range 0 to 64 takes in all threads of a block, so they all reach the barrier and each one
  // writes a 1.
  uint32_t first = 0, last = 64;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("barrier_in_branch", {3}, {64}, 0, {&first, &last, &out_d}), kSuccess);
  // No report; the module was loaded before the mode was switched on, which
  // the device says of it once.
  const std::string err = testing::internal::GetCapturedStderr();
  // Accepts either no output or a single line, whose first newline is its last character, holding
  // that one message.
  EXPECT_TRUE(err.empty() || (err.find('\n') == err.size() - 1 &&
                              err.find("runs without access checks") != std::string::npos))
      << err;
  EXPECT_EQ(download<uint32_t>(out_d, 3 * 64), std::vector<uint32_t>(3 * 64, 1));
  // Blocks whose threads all exit without a barrier are fine too.
  CUdeviceptr idx_d = zeros<uint32_t>(64 * 12);
  EXPECT_EQ(run("record_indices", {2}, {32}, 0, {&idx_d}), kSuccess);
}

// ---- Module ABI ------------------------------------------------------------------------

TEST_F(KernelLanguage, AModuleOfAnOlderKernelAbiIsRefusedWithAClearError) {
  // Stays null, as the load is refused; the test has nothing to unload.
  CUmodule old = nullptr;
  testing::internal::CaptureStderr();
  // The module exports ABI version 1 and has no kernels, so the refusal has to come at load time.
  // The message must name the version found and tell the user what to do.
  EXPECT_EQ(d.cuModuleLoad(&old, simdevice_test::kernel_module("kernel_abi_v1_module").c_str()), kInvalidImage);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("built for kernel ABI 1"), std::string::npos) << err;
  EXPECT_NE(err.find("rebuild it"), std::string::npos) << err;
}

}  // namespace
