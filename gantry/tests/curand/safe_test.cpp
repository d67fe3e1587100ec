// CudaRng and CurandError, on the simulated device with the stand-in
// cuRAND library (gantry/tests/stubs/stub_curand.cpp) first on the loader path.
#include "gantry/src/curand/safe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "gantry/src/curand/sys/mod.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/tests/stubs/stub_controls.h"
#include "gantry/tests/helpers.h"
#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

using testing::GpuTest;
using Names = std::vector<std::string>;

// Takes its handle from the cuRAND bindings, so the recorded calls and injected statuses are those
// of the library CudaRng really uses.
const testing::StubControls& stub() {
  static const testing::StubControls s(curand::sys::culib().handle, "cuRAND");
  return s;
}

// Counts the owners of a stream. Once a CudaRng is gone or could not be made, the test expects 1,
// its own reference.
uint64_t strong(const Arc<CudaStream>& s) { return s.block()->strong.load(); }

TEST(CurandError, TextForms) {
  struct Case {
    uint32_t status;
    const char* text;
  };
  // Known statuses print their symbolic name. The last row has a status with no name and falls
  // back to the bare number, so 5 prints as "CurandError(5)".
  for (Case c : {Case{100, "CurandError(CURAND_STATUS_VERSION_MISMATCH)"},
                 Case{203, "CurandError(CURAND_STATUS_INITIALIZATION_FAILED)"},
                 Case{999, "CurandError(CURAND_STATUS_INTERNAL_ERROR)"}, Case{5, "CurandError(5)"}}) {
    EXPECT_EQ(CurandError(c.status).debug(), c.text);
    EXPECT_EQ(CurandError(c.status).display(), c.text);
  }
  EXPECT_EQ(CurandError::name_of(0), "CURAND_STATUS_SUCCESS");
}

class CudaRngTest : public GpuTest {
 protected:
  // Empties the call log as well as the injected statuses, because these tests compare the whole
  // list of calls and would trip over entries from an earlier test.
  void SetUp() override {
    GpuTest::SetUp();
    stub().reset();
  }
  Arc<CudaStream> make_stream() {
    auto s = new_stream(ctx);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  }
};

TEST_F(CudaRngTest, CreateMakesBindsAndSeedsInOrder) {
  Arc<CudaStream> stream = make_stream();
  {
    auto rng = CudaRng::create(42, stream.clone());
    ASSERT_TRUE(rng.ok()) << rng.error().display();
    // The order is part of the contract: there must be a generator before it can be bound to a
    // stream or seeded.
    EXPECT_EQ(stub().names(),
              (Names{"curandCreateGenerator", "curandSetStream", "curandSetPseudoRandomGeneratorSeed"}));
    EXPECT_EQ(stub().log_arg(0, 1), 100u);  // the default pseudo-random kind
    // log_arg takes the position in the log and then the argument, both from zero. Argument 1 of
    // these calls follows the generator, so it is the value being set.
    EXPECT_EQ(stub().log_arg(1, 1), reinterpret_cast<uintptr_t>(stream->stream_handle));
    EXPECT_EQ(stub().log_arg(2, 1), 42u);
    // One reference is the test's and the other is the clone that create took over and stored.
    EXPECT_EQ(strong(stream), 2u);
  }
  EXPECT_EQ(stub().names().back(), "curandDestroyGenerator");
  EXPECT_EQ(strong(stream), 1u);
}

TEST_F(CudaRngTest, FailuresLeaveNoGeneratorAndReleaseTheStream) {
  struct Case {
    const char* failing;
    // The whole sequence of calls expected when `failing` fails. If no generator was made there is
    // nothing to destroy, but from the second step on the generator exists and must be destroyed
    // before the error is returned.
    Names calls;
  };
  const Case cases[] = {
      {"curandCreateGenerator", {"curandCreateGenerator"}},
      {"curandSetStream", {"curandCreateGenerator", "curandSetStream", "curandDestroyGenerator"}},
      {"curandSetPseudoRandomGeneratorSeed",
       {"curandCreateGenerator", "curandSetStream", "curandSetPseudoRandomGeneratorSeed", "curandDestroyGenerator"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Drops the status and the log of the previous row. Otherwise the earlier entry point would
    // still fail and this row would stop too soon.
    stub().reset();
    stub().set_status(c.failing, 201);
    Arc<CudaStream> stream = make_stream();
    auto rng = CudaRng::create(7, stream.clone());
    ASSERT_FALSE(rng.ok());
    EXPECT_EQ(rng.error().display(), "CurandError(CURAND_STATUS_LAUNCH_FAILURE)");
    EXPECT_EQ(stub().names(), c.calls);
    // The clone given to create is released on each failure path, not only when a finished CudaRng
    // is destroyed.
    EXPECT_EQ(strong(stream), 1u);
  }
}

TEST_F(CudaRngTest, CreateKeepsAPendingErrorPending) {
  // A parked error belongs to whoever next checks the context. Creation leaves it alone and
  // succeeds, and check_err then returns the 700.
  ctx->park_error(700u);
  auto rng = CudaRng::create(1, default_stream(ctx));
  ASSERT_TRUE(rng.ok());
  auto checked = ctx->check_err();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().status(), 700u);
}

TEST_F(CudaRngTest, SettersCallTheLibraryAndAFailedSetStreamStillStores) {
  Arc<CudaStream> first = make_stream();
  Arc<CudaStream> second = make_stream();
  auto rng = CudaRng::create(1, first.clone());
  ASSERT_TRUE(rng.ok());
  // Forgets the three calls made by create, so that the log starts with the setters and index 1
  // below is the offset call.
  stub().reset();
  ASSERT_TRUE(rng.value().set_seed(9).ok());
  ASSERT_TRUE(rng.value().set_offset(11).ok());
  EXPECT_EQ(stub().names(), (Names{"curandSetPseudoRandomGeneratorSeed", "curandSetGeneratorOffset"}));
  EXPECT_EQ(stub().log_arg(1, 1), 11u);

  // Injected after creation, which binds a stream through the same entry point.
  stub().set_status("curandSetStream", 101);
  auto r = rng.value().set_stream(second.clone());
  ASSERT_FALSE(r.ok());
  // The stream is replaced even though the library refused it, and the reference to the old one is
  // released. After such an error, stream() therefore names the new stream.
  EXPECT_TRUE(rng.value().stream().same_object(second));
  EXPECT_EQ(strong(first), 1u);
}

TEST_F(CudaRngTest, EachFillCallsItsOwnEntryPoint) {
  namespace res = curand::result;
  // An arbitrary handle value is enough because the fills go straight to the result layer, with no
  // CudaRng and no real generator behind it.
  auto gen = reinterpret_cast<curand::sys::curandGenerator_t>(uintptr_t{0x2000});
  float f[4];
  double d[4];
  uint32_t u[4];
  uint64_t ul[4];
  // Pairs a fill with the entry point it must use. The name matters because buffers are shared:
  // `f` serves the uniform, normal and log-normal rows, so the output pointer alone would not tell
  // them apart.
  struct Case {
    const char* entry;
    std::function<Result<void, CurandError>()> fill;
    const void* out;
  };
  const Case cases[] = {
      {"curandGenerateUniform", [&] { return res::uniform_f32(gen, f, 4); }, f},
      {"curandGenerateUniformDouble", [&] { return res::uniform_f64(gen, d, 4); }, d},
      {"curandGenerate", [&] { return res::uniform_u32(gen, u, 4); }, u},
      {"curandGenerateLongLong", [&] { return res::uniform_u64(gen, ul, 4); }, ul},
      {"curandGenerateNormal", [&] { return res::normal_f32(gen, f, 4, 0.0f, 1.0f); }, f},
      {"curandGenerateNormalDouble", [&] { return res::normal_f64(gen, d, 4, 0.0, 1.0); }, d},
      {"curandGenerateLogNormal", [&] { return res::log_normal_f32(gen, f, 4, 0.0f, 1.0f); }, f},
      {"curandGenerateLogNormalDouble", [&] { return res::log_normal_f64(gen, d, 4, 0.0, 1.0); }, d},
      {"curandGeneratePoisson", [&] { return res::poisson_u32(gen, u, 4, 2.5); }, u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    stub().reset();
    ASSERT_TRUE(c.fill().ok());
    // Comparing the full log shows that the fill made this one call and no other.
    EXPECT_EQ(stub().names(), Names{c.entry});
    EXPECT_EQ(stub().log_arg(0, 1), reinterpret_cast<uintptr_t>(c.out));
    // The same fill is run again with an injected status, to show that the library's result is
    // passed back and not dropped.
    stub().set_status(c.entry, 102);
    auto failed = c.fill();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().status(), 102u);
  }
}

TEST_F(CudaRngTest, FailedReleasePanics) {
  auto rng = CudaRng::create(1, default_stream(ctx));
  ASSERT_TRUE(rng.ok());
  stub().set_status("curandDestroyGenerator", 999);
  try {
    // The local inside the try block takes over the generator, so its destructor panics where the
    // catch can see it. The emptied `rng` outside has nothing left to destroy.
    CudaRng doomed = std::move(rng.value());
    (void)doomed;
  } catch (const zor::Panic& p) {
    EXPECT_EQ(p.message(), std::string(zor::kUnexpectedErrorResult) + ": CurandError(CURAND_STATUS_INTERNAL_ERROR)");
    return;
  }
  // The catch block returns, so getting here means that the failed destroy was swallowed.
  ADD_FAILURE() << "releasing with a failing curandDestroyGenerator did not panic";
}

// The CudaRng stays in the Result that made it: the failed release
// unwinds out of the Result, releasing the stream reference on the way.
TEST_F(CudaRngTest, FailedReleaseUnwindsOutOfTheResultHoldingIt) {
  Arc<CudaStream> stream = make_stream();
  const std::string message = testing::panic_message([&] {
    auto rng = CudaRng::create(1, stream.clone());
    // Set once the generator exists, so creation succeeds and only the release at the end of the
    // lambda fails.
    stub().set_status("curandDestroyGenerator", 999);
  });
  EXPECT_EQ(message, std::string(zor::kUnexpectedErrorResult) + ": CurandError(CURAND_STATUS_INTERNAL_ERROR)");
  EXPECT_EQ(stub().names().back(), "curandDestroyGenerator");
  EXPECT_EQ(strong(stream), 1u);
}

TEST_F(CudaRngTest, FailedReleaseWhileAnotherPanicUnwindsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto rng = CudaRng::create(1, default_stream(ctx));
          stub().set_status("curandDestroyGenerator", 999);
          // Unwinding destroys `rng`, whose release throws a second panic. An exception leaving a
          // destructor during unwinding calls std::terminate, so the process aborts without
          // entering the catch block. The pattern expects the reports of both panics, the first
          // one first.
          zor::panic("the first panic");  // unwinds through the CudaRng still in its Result
        } catch (...) {
        }
      },
      ::testing::KilledBySignal(SIGABRT), "the first panic.*CurandError\\(CURAND_STATUS_INTERNAL_ERROR\\)");
}

}  // namespace
}  // namespace gantry
