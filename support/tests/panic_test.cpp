// panic_in_cleanup: a panic like any other while nothing unwinds, an abort
// while something does.
#include "support/panic.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace zor {
namespace {

// Releases on destruction the way GPU-layer owners do: a failure is a
// panic raised in the destructor.
struct FailingRelease {
  static constexpr uint32_t kLine = __LINE__ + 1;
  ~FailingRelease() noexcept(false) { panic_unexpected_error_in_cleanup("ReleaseError"); }
};

TEST(PanicInCleanup, WithNothingUnwindingItIsAPanicThatLeavesTheDestructor) {
  std::string message = "<no panic>";
  uint32_t line = 0;
  try {
    FailingRelease owner;
  } catch (const Panic& p) {
    message = p.message();
    line = p.where().line;
  }
  EXPECT_EQ(message, std::string(kUnexpectedErrorResult) + ": ReleaseError");
  EXPECT_EQ(line, FailingRelease::kLine) << "the location is the destructor's";
}

TEST(PanicInCleanup, InsideACatchHandlerNothingUnwinds) {
  std::string message = "<no panic>";
  try {
    try {
      panic("first");
    } catch (const Panic&) {
      panic_in_cleanup("second");
    }
  } catch (const Panic& p) {
    message = p.message();
  }
  EXPECT_EQ(message, "second");
}

TEST(PanicInCleanup, WhileAnotherPanicUnwindsItReportsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          FailingRelease owner;
          panic("the first panic");
        } catch (...) {
        }
      },
      ::testing::KilledBySignal(SIGABRT),
      "panicked at .*\nthe first panic\npanicked at .*support/tests/panic_test.cpp:" + std::to_string(FailingRelease::kLine) +
          ":[0-9]+:\ncalled unwrap on an error result: ReleaseError\n");
}

}  // namespace
}  // namespace zor
