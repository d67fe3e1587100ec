// DriverError's texts and the result layer's special cases.
#include "gantry/src/driver/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

using testing::sim;
namespace res = driver::result;

// Checks how driver status codes become error names and texts, and how the result layer treats
// device names and a thread without a context. The fixture tests run against the simulated driver:
// a test arranges for a chosen call to fail, then reads the error that comes back or the call log.
// Faults and log belong to one shared simulator, so the fixture resets it before and after each
// test. The plain tests cover pure conversions and do not touch the simulator.
class DriverErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)driver::sys::culib();
    sim().reset();
  }
  void TearDown() override { sim().reset(); }
};

TEST_F(DriverErrorTest, FailedAllocationDisplaysNameAndDriverDescription) {
  ASSERT_EQ(sim().fail_call("cuMemAlloc_v2", 1, 2), 0);
  auto r = res::malloc_sync(64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 2u);
  EXPECT_EQ(r.error().display(), "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")");
  EXPECT_EQ(r.error().debug(), r.error().display());
  auto name = r.error().error_name();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "CUDA_ERROR_OUT_OF_MEMORY");
}

TEST_F(DriverErrorTest, OutOfFuelIsAnsweredWithoutTheDriver) {
  // log() starts a fresh recording, so the counts below cover only the calls made from here on.
  sim().log();
  DriverError e(ZOR_ERROR_OUT_OF_FUEL);
  auto name = e.error_name();
  auto text = e.error_string();
  ASSERT_TRUE(name.ok());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(name.value(), "ZOR_ERROR_OUT_OF_FUEL");
  EXPECT_EQ(text.value(), "ran out of fuel");
  EXPECT_EQ(e.display(), "DriverError(ZOR_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(sim().log_count("cuGetErrorName"), 0u);
  EXPECT_EQ(sim().log_count("cuGetErrorString"), 0u);
}

TEST_F(DriverErrorTest, FailingErrorStringFallsBackInTheDebugText) {
  // Two lookups must fail here, one inside debug() and one in error_string(). The call number 0
  // keeps the fault active for both, where a 1 picks the first call only.
  ASSERT_EQ(sim().fail_call("cuGetErrorString", 0, 1), 0);
  DriverError e(201);
  EXPECT_EQ(e.debug(),
            "DriverError(CUDA_ERROR_INVALID_CONTEXT, \"<Failure when calling cuGetErrorString()>\")");
  auto text = e.error_string();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().status(), 1u);
  // Out of fuel still never asks the driver.
  EXPECT_EQ(DriverError(ZOR_ERROR_OUT_OF_FUEL).display(),
            "DriverError(ZOR_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
}

TEST_F(DriverErrorTest, FailingErrorNameIsReturned) {
  ASSERT_EQ(sim().fail_call("cuGetErrorName", 1, 3), 0);
  auto name = DriverError(2).error_name();
  ASSERT_FALSE(name.ok());
  // The status is 3, from the failed lookup, not the 2 whose name was asked for.
  EXPECT_EQ(name.error().status(), 3u);
}

TEST(DriverErrorNames, StatusTable) {
  struct Case {
    uint32_t status;
    const char* name;
  } cases[] = {{1, "CUDA_ERROR_INVALID_VALUE"},   {34, "CUDA_ERROR_STUB_LIBRARY"},
               {201, "CUDA_ERROR_INVALID_CONTEXT"}, {500, "CUDA_ERROR_NOT_FOUND"},
               {600, "CUDA_ERROR_NOT_READY"},       {915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"},
               {999, "CUDA_ERROR_UNKNOWN"},         {1000, "ZOR_ERROR_OUT_OF_FUEL"}};
  for (const Case& c : cases) {
    auto name = DriverError::name_of(c.status);
    ASSERT_TRUE(name.has_value()) << "status " << c.status;
    EXPECT_EQ(*name, c.name) << "status " << c.status;
  }
  // Codes outside the table give no name at all: 9 falls in a gap, and 1001 lies just past the
  // out-of-fuel code 1000.
  EXPECT_FALSE(DriverError::name_of(9).has_value());
  EXPECT_FALSE(DriverError::name_of(1001).has_value());
}

TEST(DriverErrorNames, NeverHoldsSuccess) { EXPECT_THROW(DriverError(0), zor::Panic); }


TEST(DeviceName, TakesTextUpToTheFirstZeroByte) {
  char buf[128];
  std::memset(buf, 'x', sizeof buf);
  // The 12 bytes are 7 of name, the zero and "junk". The rest of the buffer is 'x', so byte 7 is
  // the only place where the name can end.
  std::memcpy(buf, "Sim GPU\0junk", 12);
  EXPECT_EQ(res::device::name_from_buffer(buf, sizeof buf), "Sim GPU");
}

TEST(DeviceName, ReplacesInvalidUtf8) {
  // The literal is split because a hex escape would otherwise swallow the following "b" or "c".
  // The lone ff and the cut-off pair e2 82 each become one replacement character, while the
  // complete four-byte sequence stays.
  const char buf[] = "a\xff" "b\xe2\x82" "c\xf0\x9f\x98\x80";
  EXPECT_EQ(res::device::name_from_buffer(buf, sizeof buf),
            "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xf0\x9f\x98\x80");
}

TEST(DeviceName, FullBufferWithoutZeroIsAPanic) {
  char buf[128];
  std::memset(buf, 'n', sizeof buf);
  try {
    (void)res::device::name_from_buffer(buf, sizeof buf);
    FAIL() << "no panic";
  } catch (const zor::Panic& p) {
    EXPECT_EQ(p.message(), "No null byte was present");
  }
}

TEST_F(DriverErrorTest, DeviceNameThroughTheDriver) {
  ASSERT_TRUE(res::init().ok());
  auto dev = res::device::get(0);
  ASSERT_TRUE(dev.ok());
  auto name = res::device::get_name(dev.value());
  ASSERT_TRUE(name.ok()) << name.error().display();
  EXPECT_FALSE(name.value().empty());
}

TEST_F(DriverErrorTest, NoCurrentContextIsNoneNotAnError) {
  ASSERT_TRUE(res::init().ok());
  // Starts as an error, so the test fails if the thread never assigns a result.
  Result<std::optional<CUcontext>, DriverError> seen = Err(DriverError(999));
  // CUDA keeps the current context per thread, so a new thread starts with none, whatever this
  // thread has bound.
  std::thread([&] { seen = res::ctx::get_current(); }).join();
  ASSERT_TRUE(seen.ok()) << seen.error().display();
  EXPECT_FALSE(seen.value().has_value());
}

}  // namespace
}  // namespace gantry
