// CudaBlasLT and the cuBLASLt result layer on the simulated device, with
// the stand-in cuBLASLt library (testing/stub_cublaslt.cpp) first on the
// loader path.
#include <gtest/gtest.h>

#include <functional>

#include "gantry/src/cublaslt/result.h"
#include "gantry/src/cublaslt/safe.h"
#include "gantry/src/cublaslt/sys/mod.h"
#include "gantry/src/driver/sys/testing/stub_controls.h"
#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

using testing::GpuTest;
using testing::sim;
namespace res = cublaslt::result;

// The controls are looked up once, through the handle of the library the binding itself opened, so
// the counts and statuses belong to the same copy that the wrappers call.
const testing::StubControls& stub() {
  static const testing::StubControls s(cublaslt::sys::culib().handle, "cuBLASLt");
  return s;
}
// The stand-in's own control: the count and state of its next heuristic
// answers.
void set_heuristic(int count, int state) {
  static auto* set = stub().control<void(int, int)>("zor_stub_set_heuristic");
  set(count, state);
}

class CublasLtStubTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // The library stays loaded between tests, so a status or heuristic answer set by one test
    // would otherwise reach the next.
    stub().reset();
  }
};

// Makes a recognisable pointer value that is only passed along and recorded, never dereferenced.
auto* fake(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST_F(CublasLtStubTest, HeuristicAsksForOneAndMapsItsAnswers) {
  auto call = [] {
    return res::get_matmul_algo_heuristic(reinterpret_cast<cublaslt::sys::cublasLtHandle_t>(fake(1)), nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  };
  auto found = call();
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(found.value().data[0], 77u);
  // Arguments count from 0: the handle is 0, the descriptor 1, the four layouts 2 to 5 and the
  // preference 6, so 7 is the requested count.
  EXPECT_EQ(stub().last_arg("cublasLtMatmulAlgoGetHeuristic", 7), 1u) << "asks for exactly one algorithm";

  // The entry point still returns status 0 here; the error comes only from the returned count of
  // 0.
  set_heuristic(0, 0);
  auto none = call();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)");

  set_heuristic(1, 13);
  auto unusable = call();
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().status(), 13u);

  // State 13 is still set from the step above. Getting 7 shows that the status of the call is
  // checked before the heuristic's state.
  stub().set_status("cublasLtMatmulAlgoGetHeuristic", 7);
  auto failed = call();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 7u);
}

TEST_F(CublasLtStubTest, MatmulPassesAlphaAndBetaInTheLibrarysOrder) {
  float alpha = 1, beta = 0;
  cublaslt::sys::cublasLtMatmulAlgo_t algo{};
  auto r = res::matmul(nullptr, nullptr, &alpha, &beta, fake(0xa0), nullptr, fake(0xb0), nullptr, fake(0xc0), nullptr,
                       fake(0xd0), nullptr, &algo, fake(0xe0), 4096, nullptr);
  ASSERT_TRUE(r.ok());
  // Indexes follow the library's order, in which each operand is followed by its layout: A is 3, B
  // is 5, beta sits between B's layout and C at 7, and C is 8.
  auto arg = [](int i) { return stub().last_arg("cublasLtMatmul", i); };
  EXPECT_EQ(arg(2), reinterpret_cast<uintptr_t>(&alpha));
  EXPECT_EQ(arg(3), 0xa0u);
  EXPECT_EQ(arg(5), 0xb0u);
  EXPECT_EQ(arg(7), reinterpret_cast<uintptr_t>(&beta));
  EXPECT_EQ(arg(8), 0xc0u);
  EXPECT_EQ(arg(10), 0xd0u);
  EXPECT_EQ(arg(13), 0xe0u);
  EXPECT_EQ(arg(14), 4096u);
}

TEST_F(CublasLtStubTest, CudaBlasLTOwnsHandleAndWorkspace) {
  ctx->enable_memory_tracking(0);
  // Major version 8 is below the threshold of 9, so the small workspace of 4194304 bytes is
  // expected below.
  ASSERT_EQ(sim().set_attribute(75, 8), 0);
  const uint64_t before = testing::gpu_device_memory_used();
  Arc<CudaStream> stream = default_stream(ctx);
  {
    auto lt = CudaBlasLT::create(stream.clone());
    ASSERT_TRUE(lt.ok()) << lt.error().display();
    EXPECT_NE(lt.value().handle(), nullptr);
    EXPECT_EQ(lt.value().workspace().size, 4194304u);
    EXPECT_EQ(testing::gpu_device_memory_used(), before + 4194304u);
    EXPECT_EQ(stub().calls("cublasLtDestroy"), 0);
  }
  EXPECT_EQ(stub().calls("cublasLtDestroy"), 1);
  EXPECT_EQ(testing::gpu_device_memory_used(), before);
  // Only the local reference remains, so dropping the object has given back every stream reference
  // taken for it.
  EXPECT_EQ(stream.block()->strong.load(), 1u);
}

TEST_F(CublasLtStubTest, CudaBlasLTCreateFailureMakesNoWorkspace) {
  // The handle is created before the workspace, so this failure must return before any device
  // allocation. The ledger comparison checks that.
  stub().set_status("cublasLtCreate", 1);
  const simdevice_ledger before = sim().ledger();
  Arc<CudaStream> stream = default_stream(ctx);
  auto lt = CudaBlasLT::create(stream.clone());
  ASSERT_FALSE(lt.ok());
  EXPECT_EQ(lt.error().display(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
  EXPECT_EQ(sim().ledger().allocations, before.allocations);
  EXPECT_EQ(stream.block()->strong.load(), 1u);
}

// The objects are taken out of their Results first: a Result's storage
// cannot let a panic out of its element's destructor.
TEST_F(CublasLtStubTest, FailedDestroysPanicWithTheirMessages) {
  // Each lambda moves the object out of a temporary Result and destroys it at its closing brace,
  // so the panic leaves from a plain local variable.
  struct Case {
    const char* entry;
    const char* message;
    std::function<void()> make_and_drop;
  };
  const Case cases[] = {
      {"cublasLtMatrixLayoutDestroy", "Unable to destroy matrix layout",
       [] { MatrixLayout l = MatrixLayout::create(0, 1, 1, 1).value(); }},
      {"cublasLtMatmulDescDestroy", "Unable to destroy matmul desc", [] { MatmulDesc d = MatmulDesc::create(68, 0).value(); }},
      {"cublasLtMatmulPreferenceDestroy", "Unable to destroy matmul pref", [] { MatmulPref p = MatmulPref::create().value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Clears the failing status of the previous case, so only the entry point under test fails and
    // its count starts at 0.
    stub().reset();
    stub().set_status(c.entry, 14);
    std::string message = "<no panic>";
    try {
      c.make_and_drop();
    } catch (const zor::Panic& p) {
      message = p.message();
    }
    EXPECT_EQ(message, c.message);
    // The moved-from object left in the Result has a null handle and makes no call, so one object
    // gives exactly one destroy.
    EXPECT_EQ(stub().calls(c.entry), 1);
  }
}

}  // namespace
}  // namespace gantry
