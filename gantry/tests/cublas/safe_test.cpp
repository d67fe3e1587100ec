// CudaBlas on the simulated device, with the stand-in cuBLAS library
// (gantry/tests/stubs/stub_cublas.cpp) first on the loader path.
#include "gantry/src/cublas/safe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <type_traits>

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/tests/stubs/stub_controls.h"
#include "gantry/tests/helpers.h"
#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

// A handle whose release can panic stays unwindable inside the Result that
// made it.
static_assert(!std::is_nothrow_destructible_v<Result<CudaBlas, CublasError>>);

using testing::GpuTest;

// The controls are built on first use from the handle that culib() holds, so the counters and
// injected statuses belong to the same loaded library that CudaBlas calls.
const testing::StubControls& stub() {
  static const testing::StubControls s(cublas::sys::culib().handle, "cuBLAS");
  return s;
}

// Reads the strong count straight from the Arc's control block. A result of 1 means that only the
// test's own reference is left, which is how these tests show that a CudaBlas has let its stream
// go.
uint64_t strong(const Arc<CudaStream>& s) { return s.block()->strong.load(); }

class CudaBlasTest : public GpuTest {
 protected:
  // The stub's counts and injected statuses live in the loaded library and would carry over from
  // one test to the next, so they are cleared here. Taking the fuel also empties its counter, so
  // each test measures just its own charges.
  void SetUp() override {
    GpuTest::SetUp();
    stub().reset();
    (void)RTSigFuel::take_fuel_used();
  }
  Arc<CudaStream> make_stream() {
    auto s = new_stream(ctx);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  }
};

TEST_F(CudaBlasTest, CreateMakesAHandleOnTheStreamAndChargesTwice) {
  Arc<CudaStream> stream = make_stream();
  const uint64_t handle_of_stream = reinterpret_cast<uintptr_t>(stream->stream_handle);
  {
    // The test hands over a clone and keeps its own reference, so the stream outlives the CudaBlas
    // and its count can still be read after the release.
    auto blas = CudaBlas::create(stream.clone());
    ASSERT_TRUE(blas.ok()) << blas.error().display();
    EXPECT_NE(blas.value().handle(), nullptr);
    EXPECT_TRUE(blas.value().stream().same_object(stream));
    EXPECT_EQ(stub().calls("cublasCreate_v2"), 1);
    EXPECT_EQ(stub().calls("cublasSetStream_v2"), 1);
    EXPECT_EQ(stub().last_arg("cublasSetStream_v2", 1), handle_of_stream);
    // Each library call is charged 5, so the create and the set-stream calls come to 10. The read
    // empties the counter, which leaves the release to be measured by itself below.
    EXPECT_EQ(RTSigFuel::take_fuel_used(), 10u);

    // The handle now belongs to `moved`, while `blas` still holds an emptied CudaBlas. Both are
    // destroyed at the end of this block, so the count of one destroy call afterwards shows that
    // the emptied one made none.
    CudaBlas moved = std::move(blas.value());
    EXPECT_EQ(stub().calls("cublasDestroy_v2"), 0);
  }
  // The moved-from object released nothing; the owner destroyed once.
  EXPECT_EQ(stub().calls("cublasDestroy_v2"), 1);
  // The 10 from creation were already taken, so these 5 are the charge for the single destroy
  // call.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 5u);
  EXPECT_EQ(strong(stream), 1u);
}

TEST_F(CudaBlasTest, CreateKeepsAPendingErrorPendingAndStillCreates) {
  // Creation neither returns nor consumes an error parked on the context. The 700 is still there
  // for check_err to hand out afterwards.
  ctx->park_error(700u);
  auto blas = CudaBlas::create(default_stream(ctx));
  ASSERT_TRUE(blas.ok());
  EXPECT_EQ(stub().calls("cublasCreate_v2"), 1);
  auto checked = ctx->check_err();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().status(), 700u);
}

TEST_F(CudaBlasTest, CreateFailuresReturnTheErrorAndReleaseTheStream) {
  struct Case {
    const char* failing;
    // The charge shows how far creation got. A failing first call stops after one charge of 5,
    // while a failing second call has been charged for both, 10 in total.
    uint64_t charge;
  };
  for (Case c : {Case{"cublasCreate_v2", 5}, Case{"cublasSetStream_v2", 10}}) {
    SCOPED_TRACE(c.failing);
    // Without this the status injected for the first row would still be set, and the second row
    // would fail at cublasCreate_v2 instead of reaching cublasSetStream_v2.
    stub().reset();
    stub().set_status(c.failing, 3);
    Arc<CudaStream> stream = make_stream();
    auto blas = CudaBlas::create(stream.clone());
    ASSERT_FALSE(blas.ok());
    EXPECT_EQ(blas.error().display(), "CublasError(CUBLAS_STATUS_ALLOC_FAILED)");
    EXPECT_EQ(strong(stream), 1u);
    EXPECT_EQ(RTSigFuel::take_fuel_used(), c.charge);
    EXPECT_EQ(stub().calls("cublasDestroy_v2"), 0);
  }
}

TEST_F(CudaBlasTest, FailedSetStreamStillStoresTheNewStream) {
  Arc<CudaStream> first = make_stream();
  Arc<CudaStream> second = make_stream();
  auto blas = CudaBlas::create(first.clone());
  ASSERT_TRUE(blas.ok());
  (void)RTSigFuel::take_fuel_used();
  // Injected only after creation, because create makes the same library call and would otherwise
  // fail first.
  stub().set_status("cublasSetStream_v2", 7);
  auto r = blas.value().set_stream(second.clone());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 7u);
  // The new stream is stored whatever status the library gives. The old reference is dropped,
  // leaving `first` at 1, and `second` stands at 2: the test's reference and the one inside the
  // CudaBlas. The failed call is still charged its 5.
  EXPECT_TRUE(blas.value().stream().same_object(second));
  EXPECT_EQ(strong(first), 1u) << "the old stream's reference was not released";
  EXPECT_EQ(strong(second), 2u);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 5u);
}

TEST_F(CudaBlasTest, PointerModeGoesThroughTheLibrary) {
  auto blas = CudaBlas::create(default_stream(ctx));
  ASSERT_TRUE(blas.ok());
  (void)RTSigFuel::take_fuel_used();
  ASSERT_TRUE(blas.value().set_pointer_mode(1).ok());
  EXPECT_EQ(stub().last_arg("cublasSetPointerMode_v2", 1), 1u);
  auto mode = blas.value().get_pointer_mode();
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode.value(), 1);  // what the stub wrote
  // One set and one get, at 5 each.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 10u);

  stub().set_status("cublasGetPointerMode_v2", 1);
  auto failed = blas.value().get_pointer_mode();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
}

TEST_F(CudaBlasTest, MoveAssignmentReleasesTheTargetAndTakesTheSource) {
  Arc<CudaStream> first = make_stream();
  Arc<CudaStream> second = make_stream();
  CudaBlas a = CudaBlas::create(first.clone()).value();
  CudaBlas b = CudaBlas::create(second.clone()).value();
  (void)RTSigFuel::take_fuel_used();
  // Assignment has to destroy the handle that `a` already owns before taking over that of `b`,
  // hence one destroy call and the release of `first`. The null handle left in `b` marks it as
  // owning nothing when it goes out of scope.
  a = std::move(b);
  EXPECT_EQ(stub().calls("cublasDestroy_v2"), 1);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 5u);
  EXPECT_TRUE(a.stream().same_object(second));
  EXPECT_EQ(strong(first), 1u);
  EXPECT_EQ(b.handle(), nullptr);
}

TEST_F(CudaBlasTest, FailedReleasePanics) {
  auto blas = CudaBlas::create(default_stream(ctx));
  ASSERT_TRUE(blas.ok());
  stub().set_status("cublasDestroy_v2", 14);
  try {
    // Moving into a local of the try block makes the destructor run inside it, where the panic can
    // be caught. The emptied `blas` outside the block owns no handle, so it does not call the
    // failing destroy again.
    CudaBlas doomed = std::move(blas.value());
    (void)doomed;
  } catch (const zor::Panic& p) {
    EXPECT_EQ(p.message(), std::string(zor::kUnexpectedErrorResult) + ": CublasError(CUBLAS_STATUS_INTERNAL_ERROR)");
    return;
  }
  // Reached only when the destructor returned normally, since the catch block returns from the
  // test.
  ADD_FAILURE() << "releasing with a failing cublasDestroy_v2 did not panic";
}

// The CudaBlas stays in the Result that made it: the failed release
// unwinds out of the Result, releasing the stream reference on the way.
TEST_F(CudaBlasTest, FailedReleaseUnwindsOutOfTheResultHoldingIt) {
  Arc<CudaStream> stream = make_stream();
  const std::string message = testing::panic_message([&] {
    auto blas = CudaBlas::create(stream.clone());
    // Set after creation, so that the failure strikes when `blas` is destroyed at the end of the
    // lambda. The panic then leaves through the Result's destructor.
    stub().set_status("cublasDestroy_v2", 14);
  });
  EXPECT_EQ(message, std::string(zor::kUnexpectedErrorResult) + ": CublasError(CUBLAS_STATUS_INTERNAL_ERROR)");
  EXPECT_EQ(stub().calls("cublasDestroy_v2"), 1);
  EXPECT_EQ(strong(stream), 1u);
}

TEST_F(CudaBlasTest, FailedReleaseWhileAnotherPanicUnwindsAborts) {
  // The threadsafe style runs the test program anew for the child process rather than carrying on
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto blas = CudaBlas::create(default_stream(ctx));
          stub().set_status("cublasDestroy_v2", 14);
          // The destructor throws while this panic is still unwinding. C++ answers a second
          // exception leaving a destructor during unwinding with std::terminate, so the catch
          // block is not reached and the child dies of SIGABRT. The pattern wants both messages,
          // in that order.
          zor::panic("the first panic");  // unwinds through the CudaBlas still in its Result
        } catch (...) {
        }
      },
      ::testing::KilledBySignal(SIGABRT), "the first panic.*CublasError\\(CUBLAS_STATUS_INTERNAL_ERROR\\)");
}

}  // namespace
}  // namespace gantry
