// The metered cuBLAS wrappers, run against the stand-in cuBLAS library
// (gantry/tests/stubs/stub_cublas.cpp), which is first on the loader path.
#include "gantry/src/cublas/sys/mod.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gantry/src/cublas/result.h"
#include "gantry/tests/stubs/stub_controls.h"
#include "gantry/src/lib/rtsig_fuel.h"

namespace gantry::cublas::sys {
namespace {

// The stand-in's controls, with its own two: the GPU counters it saw when
// it was loaded.
struct Stub : testing::StubControls {
  // Taking the handle from culib() ties the controls to the same library the wrappers call, and
  // means that building a Stub needs that library open.
  Stub() : StubControls(culib().handle, "cuBLAS") {
    fuel_at_load = control<uint64_t()>("zor_stub_fuel_at_load");
    signature_at_load = control<uint64_t()>("zor_stub_signature_at_load");
  }
  uint64_t (*fuel_at_load)() = nullptr;
  uint64_t (*signature_at_load)() = nullptr;
};

// Built on first use. A namespace-scope object would call culib() at startup, before the
// first-call test could see the library unopened.
Stub& stub() {
  static Stub s;
  return s;
}

// An atomic load, because wrappers on other threads may be changing the signature.
uint64_t signature() { return __atomic_load_n(&__gantry_runtime_signature, __ATOMIC_RELAXED); }

class CublasWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)culib();
    // Runs after culib() and before the fuel is drained, so each test starts with cleared stub
    // controls and no fuel left over from earlier work.
    stub().reset();
    (void)RTSigFuel::take_fuel_used();
  }
};

// Uses plain TEST because the fixture's SetUp would open the library. It can only check a
// process's first call, so it skips itself if another test ran earlier.
TEST(CublasFirstCall, ChargesBeforeTheLibraryIsOpened) {
  if (is_loaded()) GTEST_SKIP() << "cuBLAS was already opened by an earlier test in this process";
  (void)RTSigFuel::take_fuel_used();
  const uint64_t sig_before = signature();
  EXPECT_EQ(cublasDestroy_v2(nullptr), 0);
  EXPECT_TRUE(is_loaded());
  // The stub noted the counters while it was being opened: the charge and
  // the signature fold had happened already.
  EXPECT_EQ(stub().fuel_at_load(), 5u);
  // Only a change is checked, so the test does not depend on the constant's value.
  EXPECT_NE(stub().signature_at_load(), sig_before);
  EXPECT_EQ(stub().calls("cublasDestroy_v2"), 1);
}

// One wrapper call with the exact fuel it should add. The call's own return value is ignored,
// since one entry returns something other than a status.
struct ChargeCase {
  const char* what;
  const char* entry;  // the stub entry point the call must reach
  std::function<int()> call;
  uint64_t charge;
};

// The expected Sgemm charge is m * n * k * 5, so 7 x 3 x 2 gives 42 * 5 = 210 and a zero dimension
// gives 0. The other entry points here, Sgemm_64 and Dgemm included, cost a flat 5. A negative m
// wraps in 64 bits: -1 * 2 * 3 * 5 is 2^64 - 30.
TEST_F(CublasWrapperTest, EachCallChargesItsFuelAndIsMade) {
  // Dummy operands captured by reference, so they must outlive the cases that use them.
  float f = 0;
  double d = 0;
  const std::vector<ChargeCase> cases = {
      {"Sgemm 1000^3", "cublasSgemm_v2",
       [&] { return cublasSgemm_v2(nullptr, 0, 0, 1000, 1000, 1000, &f, &f, 1, &f, 1, &f, &f, 1); }, 5000000000ull},
      {"Sgemm m=0", "cublasSgemm_v2",
       [&] { return cublasSgemm_v2(nullptr, 0, 0, 0, 1000, 1000, &f, &f, 1, &f, 1, &f, &f, 1); }, 0},
      {"Sgemm 7x3x2", "cublasSgemm_v2",
       [&] { return cublasSgemm_v2(nullptr, 0, 0, 7, 3, 2, &f, &f, 1, &f, 1, &f, &f, 1); }, 210},
      {"Sgemm negative m wraps", "cublasSgemm_v2",
       [&] { return cublasSgemm_v2(nullptr, 0, 0, -1, 2, 3, &f, &f, 1, &f, 1, &f, &f, 1); },
       uint64_t{0} - 30},
      {"Sgemm product past 64 bits wraps", "cublasSgemm_v2",
       [&] {
         return cublasSgemm_v2(nullptr, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, &f, &f, 1, &f, 1, &f, &f, 1);
       },
       uint64_t{2147483647} * 2147483647u * 2147483647u * 5u},
      {"Sgemm_64 1000^3", "cublasSgemm_v2_64",
       [&] { return cublasSgemm_v2_64(nullptr, 0, 0, 1000, 1000, 1000, &f, &f, 1, &f, 1, &f, &f, 1); }, 5},
      {"Dgemm 1000^3", "cublasDgemm_v2",
       [&] { return cublasDgemm_v2(nullptr, 0, 0, 1000, 1000, 1000, &d, &d, 1, &d, 1, &d, &d, 1); }, 5},
      {"Create", "cublasCreate_v2",
       [&] {
         cublasHandle_t h = nullptr;
         return cublasCreate_v2(&h);
       },
       5},
      {"GetCudartVersion (not a status)", "cublasGetCudartVersion",
       [&] { return static_cast<int>(cublasGetCudartVersion()); }, 5},
  };
  for (const ChargeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases share an entry point and the stub is not reset between them, so the count is
    // compared with its value just before the call.
    const int calls_before = stub().calls(c.entry);
    (void)c.call();
    // Taking the fuel also clears it, so each case sees only its own charge.
    EXPECT_EQ(RTSigFuel::take_fuel_used(), c.charge);
    EXPECT_EQ(stub().calls(c.entry), calls_before + 1);
  }
}

TEST_F(CublasWrapperTest, ArgumentsAndStatusPassThroughUnchanged) {
  float alpha = 2, beta = 3;
  float a = 0, b = 0, c = 0;
  stub().set_status("cublasSgemm_v2", 7);
  EXPECT_EQ(cublasSgemm_v2(nullptr, 1, 2, 4, 5, 6, &alpha, &a, 7, &b, 8, &beta, &c, 9), 7);
  // Argument positions count from 0 with the handle first: 1 is the first transpose flag, 5 is k
  // and 13 is the last leading dimension.
  EXPECT_EQ(stub().last_arg("cublasSgemm_v2", 1), 1u);
  EXPECT_EQ(stub().last_arg("cublasSgemm_v2", 5), 6u);
  EXPECT_EQ(stub().last_arg("cublasSgemm_v2", 6), reinterpret_cast<uintptr_t>(&alpha));
  EXPECT_EQ(stub().last_arg("cublasSgemm_v2", 13), 9u);

  // The 64-bit twin really passes 64-bit indexes.
  const int64_t big = int64_t{1} << 40;
  (void)cublasSgemm_v2_64(nullptr, 0, 0, big, 1, 1, &alpha, &a, big, &b, 1, &beta, &c, 1);
  // 2^40 has all its low 32 bits clear, so a value cut to 32 bits would arrive as 0 and fail here.
  EXPECT_EQ(stub().last_arg("cublasSgemm_v2_64", 3), static_cast<uint64_t>(big));
  EXPECT_EQ(stub().last_arg("cublasSgemm_v2_64", 8), static_cast<uint64_t>(big));
}

TEST_F(CublasWrapperTest, SgemmFailureBecomesCublasErrorAndIsStillCharged) {
  float f = 0;
  stub().set_status("cublasSgemm_v2", 7);
  auto r = result::sgemm(nullptr, 0, 0, 2, 2, 2, &f, &f, 2, &f, 2, &f, &f, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 7u);
  EXPECT_EQ(r.error().display(), "CublasError(CUBLAS_STATUS_INVALID_VALUE)");
  // 2 * 2 * 2 * 5 = 40, charged although the library refused the call.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 40u);
}

// The fold behaves as an XOR with a constant per entry point, so a second call to the same one
// restores the signature. The sizes 1 and 9 differ on purpose: the constant must not depend on the
// arguments.
TEST_F(CublasWrapperTest, SignatureFoldsOnePerCallAndTwoCallsCancel) {
  float f = 0;
  const uint64_t start = signature();
  (void)cublasSgemm_v2(nullptr, 0, 0, 1, 1, 1, &f, &f, 1, &f, 1, &f, &f, 1);
  const uint64_t after_one = signature();
  EXPECT_NE(after_one, start);
  (void)cublasSgemm_v2(nullptr, 0, 0, 9, 9, 9, &f, &f, 1, &f, 1, &f, &f, 1);
  EXPECT_EQ(signature(), start);

  // Each entry point folds its own constant, whatever else ran between.
  (void)cublasSgemm_v2(nullptr, 0, 0, 1, 1, 1, &f, &f, 1, &f, 1, &f, &f, 1);
  (void)cublasDestroy_v2(nullptr);
  (void)cublasSgemm_v2(nullptr, 0, 0, 1, 1, 1, &f, &f, 1, &f, 1, &f, &f, 1);
  // The two Sgemm folds cancel around the Destroy, leaving Destroy's constant alone.
  const uint64_t destroy_constant = signature() ^ start;
  (void)cublasDestroy_v2(nullptr);
  EXPECT_EQ(signature(), start);
  EXPECT_NE(destroy_constant, after_one ^ start) << "Destroy and Sgemm folded the same constant";
}

TEST_F(CublasWrapperTest, ConcurrentCallsLoseNoCharge) {
  // The product of these two must stay even, or the folds would not cancel and the signature check
  // below would fail.
  constexpr int kThreads = 8;
  constexpr int kCalls = 5000;
  const uint64_t start = signature();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // Each thread has its own operand, so the threads share only the counters under test.
      float f = 0;
      for (int i = 0; i < kCalls; ++i) (void)cublasSgemm_v2(nullptr, 0, 0, 2, 3, 4, &f, &f, 1, &f, 1, &f, &f, 1);
    });
  }
  for (auto& t : threads) t.join();
  // A call costs 2 * 3 * 4 * 5 = 120, and 8 * 5000 calls make 4,800,000. An update lost in a race
  // would lower the total.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), uint64_t{kThreads} * kCalls * 120);
  EXPECT_EQ(signature(), start) << "an even number of folds of one constant";
  EXPECT_EQ(stub().calls("cublasSgemm_v2"), kThreads * kCalls);
}

}  // namespace
}  // namespace gantry::cublas::sys

namespace gantry {
namespace {

// Known statuses print their name, while 42 has none and falls back to the number. debug() and
// display() must agree.
TEST(CublasError, TextForms) {
  struct Case {
    uint32_t status;
    const char* text;
  };
  for (Case c : {Case{1, "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)"}, Case{3, "CublasError(CUBLAS_STATUS_ALLOC_FAILED)"},
                 Case{8, "CublasError(CUBLAS_STATUS_ARCH_MISMATCH)"}, Case{11, "CublasError(CUBLAS_STATUS_MAPPING_ERROR)"},
                 Case{13, "CublasError(CUBLAS_STATUS_EXECUTION_FAILED)"}, Case{15, "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)"},
                 Case{16, "CublasError(CUBLAS_STATUS_LICENSE_ERROR)"}, Case{42, "CublasError(42)"}}) {
    EXPECT_EQ(CublasError(c.status).debug(), c.text);
    EXPECT_EQ(CublasError(c.status).display(), c.text);
  }
  // name_of also accepts 0, which is not an error status.
  EXPECT_EQ(CublasError::name_of(0), "CUBLAS_STATUS_SUCCESS");
}

}  // namespace
}  // namespace gantry
