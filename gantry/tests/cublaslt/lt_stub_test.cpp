// CudaBlasLT and the cuBLASLt result layer on the simulated device, with
// the stand-in cuBLASLt library (gantry/tests/stubs/stub_cublaslt.cpp) first on the
// loader path.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gantry/src/cublaslt/result.h"
#include "gantry/src/cublaslt/safe.h"
#include "gantry/src/cublaslt/sys/mod.h"
#include "gantry/tests/stubs/stub_controls.h"
#include "gantry/tests/helpers.h"
#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

using testing::GpuTest;
using testing::sim;
namespace res = cublaslt::result;

// Bound to the library that the cuBLASLt bindings loaded, so the call records read here are those
// of the functions under test. The static keeps one set of controls for the whole program.
const testing::StubControls& stub() {
  static const testing::StubControls s(cublaslt::sys::culib().handle, "cuBLASLt");
  return s;
}
// The stand-in's own control: the count and state of its next heuristic
// answers.
void set_heuristic(int count, int state) {
  // Looked up by name once and kept, as the control is an extra export of the stub and not part of
  // the library's own interface.
  static auto* set = stub().control<void(int, int)>("zor_stub_set_heuristic");
  set(count, state);
}

class CublasLtStubTest : public GpuTest {
 protected:
  // Call counts and injected statuses outlast a test because they sit in the loaded library, so
  // each test begins by clearing them.
  void SetUp() override {
    GpuTest::SetUp();
    stub().reset();
  }
};

// Turns a number into a pointer that can be recognised later among the recorded arguments. The
// result points at no object and must not be read through.
auto* fake(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST_F(CublasLtStubTest, HeuristicAsksForOneAndMapsItsAnswers) {
  auto call = [] {
    return res::get_matmul_algo_heuristic(reinterpret_cast<cublaslt::sys::cublasLtHandle_t>(fake(1)), nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  };
  auto found = call();
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(found.value().data[0], 77u);
  // Arguments are counted from zero, so index 7 is the eighth, the number of candidates the caller
  // has room for.
  EXPECT_EQ(stub().last_arg("cublasLtMatmulAlgoGetHeuristic", 7), 1u) << "asks for exactly one algorithm";

  // Here the library call itself succeeds but reports no candidates. The wrapper has to turn that
  // into an error, because there is no algorithm to return.
  set_heuristic(0, 0);
  auto none = call();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)");

  // The call succeeds with one candidate, but the candidate carries state 13. That state becomes
  // the status of the returned error.
  set_heuristic(1, 13);
  auto unusable = call();
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().status(), 13u);

  // The test leaves the candidate's state at 13, so getting 7 shows that the status of the call is
  // looked at before the state of the answer.
  stub().set_status("cublasLtMatmulAlgoGetHeuristic", 7);
  auto failed = call();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 7u);
}

TEST_F(CublasLtStubTest, MatmulPassesAlphaAndBetaInTheLibrarysOrder) {
  float alpha = 1, beta = 0;
  cublaslt::sys::cublasLtMatmulAlgo_t algo{};
  // The wrapper takes alpha and beta side by side, while the library wants beta after the second
  // operand. Every checked argument has a distinct value, so a swapped pair would show up. For
  // example, beta is passed fourth here and must arrive at index 7, between 0xb0 at index 5 and
  // 0xc0 at index 8.
  auto r = res::matmul(nullptr, nullptr, &alpha, &beta, fake(0xa0), nullptr, fake(0xb0), nullptr, fake(0xc0), nullptr,
                       fake(0xd0), nullptr, &algo, fake(0xe0), 4096, nullptr);
  ASSERT_TRUE(r.ok());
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
  // Tracking has to be on before the workspace is made, so that its bytes appear in the memory
  // count compared below.
  ctx->enable_memory_tracking(0);
  // Attribute 75 is the major compute capability. With 8 the workspace is 4 MiB, that is 4 * 1024
  // * 1024 = 4194304 bytes.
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
  // Both the CudaBlasLT and its workspace are gone, so the test's own reference is the only one
  // left on the stream.
  EXPECT_EQ(stream.block()->strong.load(), 1u);
}

TEST_F(CublasLtStubTest, CudaBlasLTCreateFailureMakesNoWorkspace) {
  stub().set_status("cublasLtCreate", 1);
  // The device's own ledger is compared rather than the tracked byte count, so an allocation would
  // be noticed even if it had been freed again. An unchanged count shows that the handle comes
  // first and the workspace is not attempted once it fails.
  const simdevice_ledger before = sim().ledger();
  Arc<CudaStream> stream = default_stream(ctx);
  auto lt = CudaBlasLT::create(stream.clone());
  ASSERT_FALSE(lt.ok());
  EXPECT_EQ(lt.error().display(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
  EXPECT_EQ(sim().ledger().allocations, before.allocations);
  EXPECT_EQ(stream.block()->strong.load(), 1u);
}

// Each object whose destroy call fails: made and dropped after being taken
// out of the Result that made it, or kept in that Result while `then` runs.
struct DestroyCase {
  const char* entry;
  std::string message;
  // The object is moved out of its Result into a local, so the panic starts from the object's own
  // destructor with no live Result around it.
  std::function<void()> taken_out;
  // Runs `then` while the Result still holds the object. An empty `then` lets the destroy fail in
  // an ordinary scope exit, and a throwing one makes it fail during unwinding.
  std::function<void(const std::function<void()>& then)> kept_in_result;
};

class CublasLtDestroyTest : public CublasLtStubTest {
 protected:
  // The first three types panic with a fixed text, whereas CudaBlasLT panics with the general
  // prefix followed by the library's error. Its lambdas capture `this` to reach the fixture's
  // context, so the cases must not outlive the test.
  std::vector<DestroyCase> cases() {
    return {
        {"cublasLtMatrixLayoutDestroy", "Unable to destroy matrix layout",
         [] { MatrixLayout l = MatrixLayout::create(0, 1, 1, 1).value(); },
         [](const auto& then) {
           auto r = MatrixLayout::create(0, 1, 1, 1);
           then();
         }},
        {"cublasLtMatmulDescDestroy", "Unable to destroy matmul desc",
         [] { MatmulDesc d = MatmulDesc::create(68, 0).value(); },
         [](const auto& then) {
           auto r = MatmulDesc::create(68, 0);
           then();
         }},
        {"cublasLtMatmulPreferenceDestroy", "Unable to destroy matmul pref",
         [] { MatmulPref p = MatmulPref::create().value(); },
         [](const auto& then) {
           auto r = MatmulPref::create();
           then();
         }},
        {"cublasLtDestroy", std::string(zor::kUnexpectedErrorResult) + ": CublasError(CUBLAS_STATUS_INTERNAL_ERROR)",
         [this] { CudaBlasLT lt = CudaBlasLT::create(default_stream(ctx)).value(); },
         [this](const auto& then) {
           auto r = CudaBlasLT::create(default_stream(ctx));
           then();
         }},
    };
  }
};

TEST_F(CublasLtDestroyTest, FailedDestroysPanicWithTheirMessages) {
  for (const DestroyCase& c : cases()) {
    for (bool in_result : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.entry << (in_result ? ", kept in its Result" : ", taken out"));
      // Clears the status and the count left by the previous round. Creation then succeeds, and
      // the count of 1 below belongs to this round alone.
      stub().reset();
      stub().set_status(c.entry, 14);
      const std::string message = testing::panic_message([&] {
        if (in_result) {
          c.kept_in_result([] {});
        } else {
          c.taken_out();
        }
      });
      EXPECT_EQ(message, c.message);
      // One call means that a failed destroy is not tried a second time while the panic travels
      // outwards.
      EXPECT_EQ(stub().calls(c.entry), 1);
    }
  }
}

// A destroy that fails while another panic unwinds ends the process, after
// the reports of both panics.
TEST_F(CublasLtDestroyTest, FailedDestroyWhileAnotherPanicUnwindsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DestroyCase& c : cases()) {
    SCOPED_TRACE(c.entry);
    std::string pattern = "the first panic.*";
    // The expected text is used as a regular expression, so its parentheses and dots are escaped.
    // "CublasError(X)" becomes "CublasError\(X\)", which matches the brackets themselves instead
    // of forming a group.
    for (char ch : c.message) {
      if (std::strchr("().", ch) != nullptr) pattern += '\\';
      pattern += ch;
    }
    EXPECT_EXIT(
        {
          stub().set_status(c.entry, 14);
          try {
            // `then` panics while the Result is alive, so the failing destroy throws during
            // unwinding and the process terminates before the catch block is reached. The status
            // is set within the death-test statement and so affects only the child process.
            c.kept_in_result([] { zor::panic("the first panic"); });
          } catch (...) {
          }
        },
        ::testing::KilledBySignal(SIGABRT), pattern);
  }
}

}  // namespace
}  // namespace gantry
