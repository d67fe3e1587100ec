// The cuBLASLt workspace on the simulated device, and the descriptors
// against NVIDIA's cuBLASLt (which makes and reads descriptors without a
// GPU; those tests skip where it is not installed).
#include "gantry/src/cublaslt/safe.h"

#include <gtest/gtest.h>

#include "gantry/src/cublaslt/result.h"
#include "gantry/src/cublaslt/sys/mod.h"
#include "gantry/tests/helpers.h"
#include "gantry/tests/sim.h"

namespace gantry {
namespace {

using testing::GpuTest;
using testing::sim;

// Runs on the simulated device, unlike the descriptor tests below, which need no context but do
// need the real library.
class WorkspaceTest : public GpuTest {};

TEST_F(WorkspaceTest, SizeFollowsTheComputeCapabilityAndIsCounted) {
  struct Case {
    int major;
    size_t bytes;
  };
  // Without tracking the workspace would not be counted, and the byte comparisons below depend on
  // that count.
  ctx->enable_memory_tracking(0);
  // Major version 8 gets 4 MiB (4194304 bytes) and 9 gets 32 MiB (33554432). The row for 10 shows
  // that the larger size also holds above 9 and is not tied to that one version.
  for (Case c : {Case{8, 4194304}, Case{9, 33554432}, Case{10, 33554432}}) {
    SCOPED_TRACE(c.major);
    ASSERT_EQ(sim().set_attribute(75, c.major), 0);
    // Read before the workspace exists, so that the count can be seen to rise by exactly its size
    // and to fall back once the inner block ends.
    const uint64_t before = testing::gpu_device_memory_used();
    {
      auto ws = Workspace::create(default_stream(ctx));
      ASSERT_TRUE(ws.ok()) << ws.error().display();
      EXPECT_EQ(ws.value().size, c.bytes);
      EXPECT_EQ(ws.value().buffer.len, c.bytes);
      EXPECT_EQ(testing::gpu_device_memory_used(), before + c.bytes);
    }
    EXPECT_EQ(testing::gpu_device_memory_used(), before);
  }
}

TEST_F(WorkspaceTest, APendingErrorIsReturnedAndNothingAllocated) {
  // Making a workspace checks the context for a parked error before it allocates. The caller gets
  // that 700 even though nothing about the workspace itself went wrong, and the device's
  // allocation count does not move.
  ctx->park_error(700u);
  const simdevice_ledger before = sim().ledger();
  auto ws = Workspace::create(default_stream(ctx));
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().status(), 700u);
  EXPECT_EQ(sim().ledger().allocations, before.allocations);
}

// Derives from the plain gtest fixture because descriptors are made and read without a context or
// a device.
class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no body calls into a
    // library that could not be found.
    if (!testing::library_on_loader_path("cublasLt")) GTEST_SKIP() << "cuBLASLt is not on the loader path";
  }
  template <class T>
  static T layout_attr(const MatrixLayout& l, int attr) {
    // T has to be the type the library keeps for the attribute. The size it reports back is
    // compared with sizeof v, so asking for a 64-bit attribute as 32 bits fails here instead of
    // giving half a value.
    T v{};
    size_t written = 0;
    EXPECT_EQ(cublaslt::sys::cublasLtMatrixLayoutGetAttribute(l.handle(), attr, &v, sizeof v, &written), 0);
    EXPECT_EQ(written, sizeof v);
    return v;
  }
  template <class T>
  static T desc_attr(const MatmulDesc& d, int attr) {
    T v{};
    size_t written = 0;
    EXPECT_EQ(cublaslt::sys::cublasLtMatmulDescGetAttribute(d.handle(), attr, &v, sizeof v, &written), 0);
    return v;
  }
};

constexpr int kCudaR32F = 0;
constexpr int kComputeF32 = 68;

TEST_F(DescriptorTest, LayoutBatchSetsCountThenStride) {
  auto layout = MatrixLayout::create(kCudaR32F, 4, 5, 4);
  ASSERT_TRUE(layout.ok()) << layout.error().display();
  // Three matrices of 4 by 5 elements, each starting 20 elements after the one before, so they lie
  // end to end. The differing values 3 and 20 would reveal a swap of count and stride.
  ASSERT_TRUE(layout.value().set_batch(3, 20).ok());
  EXPECT_EQ(layout_attr<int32_t>(layout.value(), 5), 3);
  EXPECT_EQ(layout_attr<int64_t>(layout.value(), 6), 20);
}

TEST_F(DescriptorTest, TransposeGoesToTheNamedOperand) {
  auto desc = MatmulDesc::create(kComputeF32, kCudaR32F);
  ASSERT_TRUE(desc.ok()) << desc.error().display();
  // The flag selects the operand: false reaches attribute 4 and leaves 3 at zero, and true reaches
  // attribute 3. Checking the untouched one as well catches a setter that writes both.
  ASSERT_TRUE(desc.value().set_transpose(false, 1).ok());
  EXPECT_EQ(desc_attr<int32_t>(desc.value(), 3), 0);
  EXPECT_EQ(desc_attr<int32_t>(desc.value(), 4), 1);
  ASSERT_TRUE(desc.value().set_transpose(true, 1).ok());
  EXPECT_EQ(desc_attr<int32_t>(desc.value(), 3), 1);
}

TEST_F(DescriptorTest, EpilogueValues) {
  struct Case {
    const char* what;
    std::optional<uint64_t> bias;
    std::optional<Activation> activation;
    std::optional<int64_t> stride;
    // The expected value is a sum of flags: 2 for relu, 32 for gelu and 4 for a bias. Bias with
    // relu gives 4 + 2 = 6, and bias with gelu gives 4 + 32 = 36. The value 1 stands alone for no
    // epilogue and is not added to the others.
    int32_t epilogue;
  };
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt, std::nullopt, 1},
      {"relu", std::nullopt, Activation::kRelu, std::nullopt, 2},
      {"gelu", std::nullopt, Activation::kGelu, std::nullopt, 32},
      {"bias", 0x7000, std::nullopt, std::nullopt, 4},
      {"bias relu with stride", 0x8000, Activation::kRelu, 64, 6},
      {"bias gelu", 0x9000, Activation::kGelu, std::nullopt, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new descriptor for each row, so that a bias or stride left out of the row reads back as 0
    // and not as a leftover from the row before.
    auto desc = MatmulDesc::create(kComputeF32, kCudaR32F);
    ASSERT_TRUE(desc.ok());
    ASSERT_TRUE(desc.value().set_epilogue(c.bias, c.activation, c.stride).ok());
    EXPECT_EQ(desc_attr<int32_t>(desc.value(), 7), c.epilogue);
    EXPECT_EQ(desc_attr<uint64_t>(desc.value(), 8), c.bias.value_or(0));
    EXPECT_EQ(desc_attr<int64_t>(desc.value(), 10), c.stride.value_or(0));
  }
}

TEST_F(DescriptorTest, PreferenceWorkspaceSize) {
  auto pref = MatmulPref::create();
  ASSERT_TRUE(pref.ok()) << pref.error().display();
  // 32 MiB, the same size that the workspace test expects from major version 9 upwards.
  ASSERT_TRUE(pref.value().set_workspace_size(33554432).ok());
  uint64_t v = 0;
  size_t written = 0;
  ASSERT_EQ(cublaslt::sys::cublasLtMatmulPreferenceGetAttribute(pref.value().handle(), 1, &v, sizeof v, &written), 0);
  EXPECT_EQ(v, 33554432u);
}

TEST_F(DescriptorTest, WithoutAGpuTheHandleIsRefusedAsAnError) {
  // Calls the result layer directly, since CudaBlasLT would need a context. Unlike the
  // descriptors, a library handle cannot be made without a GPU.
  auto lt = cublaslt::result::create_handle();
  // On a machine with a GPU the handle is real, so it is given back before the test is skipped.
  if (lt.ok()) {
    (void)cublaslt::result::destroy_handle(lt.value());
    GTEST_SKIP() << "a GPU is present";
  }
  EXPECT_EQ(lt.error().display(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
}

}  // namespace
}  // namespace gantry
