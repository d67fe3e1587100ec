// Guarded element-wise kernels on the simulated device: the block runner
// runs a leading run of each row without the guards (the thread-loop pass
// computes where it ends) and the rest with them. Each guard form of
// guard_kernels.cu against a plain C++ reference, bit for bit, for rows that
// end inside a block, before it, after it, and rows whose index wraps
// around within a block; and against the same kernels built without the
// pass (the checked build of the checking mode).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "simdevice/tests/sim_driver.h"

namespace {

using simdevice_test::SimDriver;

constexpr CUresult kSuccess = 0;

struct Dim {
  unsigned x = 1, y = 1, z = 1;
};

struct Case {
  const char* name;
  unsigned blocks;
  Dim block;
  uint32_t base, n;
};

// What a thread at slot t computes; nullopt: it writes nothing.
using Reference = std::function<std::optional<float>(uint32_t base, uint32_t n, uint32_t t)>;

float value(const std::vector<float>& x, uint32_t t, uint32_t i) {
  volatile float v = x[t];  // computed like the kernel, never folded
  return v * 2.0f + static_cast<float>(i & 1023u);
}

struct Form {
  const char* kernel;
  bool one_dimensional;  // indexes by x only
  std::function<bool(uint32_t base, uint32_t n, uint32_t t)> runs;
  bool split = true;  // its rows run in two loops (one guard)
};

const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"guard_below", false, [](uint32_t b, uint32_t n, uint32_t t) { return b + t < n; }},
      {"guard_at_most", false, [](uint32_t b, uint32_t n, uint32_t t) { return b + t <= n; }},
      {"guard_bound_above", false, [](uint32_t b, uint32_t n, uint32_t t) { return n > b + t; }},
      {"guard_return_at", false, [](uint32_t b, uint32_t n, uint32_t t) { return !(b + t >= n); }},
      {"guard_return_above", false, [](uint32_t b, uint32_t n, uint32_t t) { return !(b + t > n); }},
      {"guard_signed_below", false,
       [](uint32_t b, uint32_t n, uint32_t t) { return static_cast<int>(b + t) < static_cast<int>(n); }},
      {"guard_signed_return", false,
       [](uint32_t b, uint32_t n, uint32_t t) { return !(static_cast<int>(b + t) > static_cast<int>(n)); }},
      {"guard_wide", true, [](uint32_t b, uint32_t n, uint32_t t) { return uint64_t{b} + t < n; }},
      {"guard_window", false, [](uint32_t b, uint32_t n, uint32_t t) { return b + t < n / 2 && t < n; }, false},
  };
  return all;
}

const Case kCases[] = {
    {"row_ends_in_last_block", 4, {256}, 0, 1000},
    {"rows_exact", 2, {1024}, 0, 2048},
    {"nothing_runs", 2, {1024}, 0, 0},
    {"bound_past_the_grid", 3, {100}, 0, 5000},
    {"short_rows", 7, {3}, 0, 10},
    {"one_thread_blocks", 5, {1}, 0, 3},
    {"rows_of_two_and_three_dimensional_blocks", 3, {32, 4, 2}, 0, 500},
    {"rows_start_inside_the_range", 3, {64, 2}, 100, 300},
    // base + t runs past 0xFFFFFFF0, then wraps to 0 inside block 0.
    {"unsigned_wrap_inside_a_block", 2, {256}, 0xFFFFFF80u, 0xFFFFFFF0u},
    {"unsigned_wrap_into_the_range", 2, {256}, 0xFFFFFF10u, 40},
    {"bound_is_the_largest_index", 2, {256}, 0xFFFFFF80u, 0xFFFFFFFFu},
    // As int, base + t runs past INT_MAX - 15, then wraps to INT_MIN.
    {"signed_wrap_inside_a_block", 2, {256}, 0x7FFFFF80u, 0x7FFFFFF0u},
    {"negative_start", 2, {256}, static_cast<uint32_t>(-300), 100},
};

class ThreadLoop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ctx_ = d.init_and_bind();
    d.simdevice_set_launch_threads(4);
    module_ = d.load("guard_kernels");
  }
  void TearDown() override {
    for (CUdeviceptr p : buffers_) d.cuMemFree_v2(p);
    d.cuModuleUnload(module_);
    if (checked_ != nullptr) d.cuModuleUnload(checked_);
    d.simdevice_set_check_mode(0);
  }

  CUdeviceptr upload(const std::vector<float>& values) {
    CUdeviceptr p = 0;
    EXPECT_EQ(d.cuMemAlloc_v2(&p, values.size() * sizeof(float)), kSuccess);
    buffers_.push_back(p);
    EXPECT_EQ(d.cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(float)), kSuccess);
    return p;
  }

  // Runs `kernel` of `module` for case c over x; the output, -1 where
  // nothing was written.
  std::vector<float> run(CUmodule module, const char* kernel, const Case& c, const std::vector<float>& x) {
    CUfunction f = nullptr;
    EXPECT_EQ(d.cuModuleGetFunction(&f, module, kernel), kSuccess) << kernel;
    std::vector<float> out(x.size(), -1.0f);
    CUdeviceptr x_d = upload(x), out_d = upload(out);
    uint32_t base = c.base, n = c.n;
    std::vector<void*> args = {&base, &n, &x_d, &out_d};
    EXPECT_EQ(d.cuLaunchKernel(f, c.blocks, 1, 1, c.block.x, c.block.y, c.block.z, 0, nullptr, args.data(), nullptr),
              kSuccess);
    EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);
    EXPECT_EQ(d.cuMemcpyDtoH_v2(out.data(), out_d, out.size() * sizeof(float)), kSuccess);
    return out;
  }

  static std::vector<float> inputs(const Case& c) {
    std::vector<float> x(size_t{c.blocks} * c.block.x * c.block.y * c.block.z);
    for (size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(t) * 0.25f - 7.0f;
    return x;
  }

  static void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t t = 0; t < got.size(); ++t)
      ASSERT_EQ(std::memcmp(&got[t], &want[t], sizeof(float)), 0)
          << what << ": thread slot " << t << " wrote " << got[t] << ", want " << want[t];
  }

  SimDriver d;
  CUcontext ctx_ = nullptr;
  CUmodule module_ = nullptr, checked_ = nullptr;
  std::vector<CUdeviceptr> buffers_;
};

TEST_P(ThreadLoop, EachGuardFormGivesTheReferenceResult) {
  const Case& c = GetParam();
  const std::vector<float> x = inputs(c);
  for (const Form& form : forms()) {
    if (form.one_dimensional && (c.block.y != 1 || c.block.z != 1)) continue;
    std::vector<float> want(x.size(), -1.0f);
    for (uint32_t t = 0; t < x.size(); ++t)
      if (form.runs(c.base, c.n, t)) want[t] = value(x, t, c.base + t);
    expect_bits(run(module_, form.kernel, c, x), want, form.kernel);
  }
}

TEST_P(ThreadLoop, GuardedOffThreadsMeetAtABarrierAfterTheOthersExited) {
  const Case& c = GetParam();
  const std::vector<float> x = inputs(c);
  const uint32_t per_block = c.block.x * c.block.y * c.block.z;
  std::vector<float> want(x.size());
  for (uint32_t b = 0; b < c.blocks; ++b) {
    uint32_t waiting = 0;
    for (uint32_t t = b * per_block; t < (b + 1) * per_block; ++t) waiting += !(c.base + t < c.n);
    for (uint32_t t = b * per_block; t < (b + 1) * per_block; ++t)
      want[t] = c.base + t < c.n ? value(x, t, c.base + t) : static_cast<float>(waiting) + 0.5f;
  }
  expect_bits(run(module_, "guard_then_barrier", c, x), want, "guard_then_barrier");
}

// The checked build is compiled without the pass: the same bits.
TEST_P(ThreadLoop, TheBuildWithoutThePassAgrees) {
  const Case& c = GetParam();
  const std::vector<float> x = inputs(c);
  d.simdevice_set_check_mode(1);
  checked_ = d.load("guard_kernels");
  for (const Form& form : forms()) {
    if (form.one_dimensional && (c.block.y != 1 || c.block.z != 1)) continue;
    expect_bits(run(module_, form.kernel, c, x), run(checked_, form.kernel, c, x), form.kernel);
  }
}

// The value of the exported uint32_t `name` of the ELF file at `path`
// (a sealed module, which the dynamic loader refuses: read from the file).
std::optional<uint32_t> exported_u32(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](uint64_t offset, uint64_t size) { return offset + size <= file.size(); };
  if (!at(0, sizeof(Elf64_Ehdr))) return std::nullopt;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!at(eh.e_shoff, sizeof(Elf64_Shdr) * eh.e_shnum)) return std::nullopt;
  std::memcpy(sections.data(), file.data() + eh.e_shoff, sizeof(Elf64_Shdr) * eh.e_shnum);
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    for (uint64_t off = table.sh_offset; off + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size;
         off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!at(off, sizeof sym)) return std::nullopt;
      std::memcpy(&sym, file.data() + off, sizeof sym);
      if (!at(strings.sh_offset + sym.st_name, name.size() + 1) ||
          name != std::string(file.data() + strings.sh_offset + sym.st_name) || sym.st_shndx >= sections.size())
        continue;
      const Elf64_Shdr& holder = sections[sym.st_shndx];
      const uint64_t where = holder.sh_offset + (sym.st_value - holder.sh_addr);
      uint32_t value = 0;
      if (sym.st_size != sizeof value || !at(where, sizeof value)) return std::nullopt;
      std::memcpy(&value, file.data() + where, sizeof value);
      return value;
    }
  }
  return std::nullopt;
}

// The module went through the pass, which split the rows of every kernel
// with one guard: the module counts them in an exported variable. Under
// AddressSanitizer or ThreadSanitizer (which the modules are then built
// with too) the compiler keeps loads where they are, the guards' bounds are
// not known before the row, and the rows run as written: only the pass's
// presence is checked.
TEST(ThreadLoopBuild, TheModuleIsBuiltWithThePassAndEverySingleGuardIsSplit) {
  const std::string path = std::string(KERNELS_DIR) + "/guard_kernels.so";
  const std::optional<uint32_t> split = exported_u32(path, "zor_thread_loops_split");
  ASSERT_TRUE(split.has_value()) << path << " was built without the thread-loop pass";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !(defined(__has_feature) && (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer)))
  uint32_t want = 0;
  for (const Form& form : forms()) want += form.split;
  EXPECT_EQ(*split, want);
#endif
}

INSTANTIATE_TEST_SUITE_P(Rows, ThreadLoop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
