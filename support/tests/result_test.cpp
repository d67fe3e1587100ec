// Result<T, E>: which alternative it holds through copies, moves and
// assignments, and a value whose destructor panics.
#include "support/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "support/panic.h"
#include "support/tests/panic_message.h"

namespace gantry {
namespace {

// A value that panics when it is dropped while armed; moving disarms the
// source. `live` counts the objects in existence.
struct Armed {
  static inline int live = 0;
  bool armed = false;
  explicit Armed(bool a) : armed(a) { ++live; }
  Armed(Armed&& o) noexcept : armed(std::exchange(o.armed, false)) { ++live; }
  Armed& operator=(Armed&& o) noexcept {
    armed = std::exchange(o.armed, false);
    return *this;
  }
  ~Armed() noexcept(false) {
    --live;
    if (armed) zor::panic("dropped while armed");
  }
};

// An error type like the GPU layer's: a status, copyable, never throwing.
struct Status {
  int code = 0;
};

static_assert(std::is_nothrow_destructible_v<Result<int, Status>>);
static_assert(std::is_nothrow_destructible_v<Result<std::string, Status>>);
static_assert(!std::is_nothrow_destructible_v<Result<Armed, std::string>>);
static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>, Status>>);
static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>, Status>>);
static_assert(std::is_copy_constructible_v<Result<std::string, Status>>);

using zor::testing::panic_message;

TEST(Result, AValueWhoseDropPanicsUnwindsOutOfTheResult) {
  EXPECT_EQ(panic_message([] { Result<Armed, std::string> r = Armed(true); }), "dropped while armed");
  EXPECT_EQ(Armed::live, 0);
}

TEST(Result, CopiesAndMovesKeepTheAlternative) {
  struct Case {
    const char* what;
    Result<std::string, int> r;
  };
  const Case cases[] = {{"value", std::string("v")}, {"error", Err(7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string, int> copy = c.r;
    Result<std::string, int> moved = std::move(copy);
    ASSERT_EQ(moved.ok(), c.r.ok());
    if (c.r.ok()) {
      EXPECT_EQ(moved.value(), "v");
    } else {
      EXPECT_EQ(moved.error(), 7);
    }
  }
}

TEST(Result, AssignmentAcrossAlternativesReleasesTheOldOneOnce) {
  {
    Result<Armed, int> r = Armed(false);
    r = Result<Armed, int>(Err(3));
    EXPECT_EQ(Armed::live, 0) << "the old value is gone";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), 3);
    r = Result<Armed, int>(Armed(false));
    EXPECT_EQ(Armed::live, 1);
    r = Result<Armed, int>(Armed(false));
    EXPECT_EQ(Armed::live, 1);
    ASSERT_TRUE(r.ok());
  }
  EXPECT_EQ(Armed::live, 0);
}

// The old value goes last: when its release panics, the Result already
// holds what was assigned.
TEST(Result, AnOldValueWhoseDropPanicsLeavesTheAssignedOneInPlace) {
  Result<Armed, std::string> r = Armed(true);
  EXPECT_EQ(panic_message([&] { r = Result<Armed, std::string>(Err(std::string("assigned"))); }),
            "dropped while armed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "assigned");
  EXPECT_EQ(Armed::live, 0);
}

}  // namespace
}  // namespace gantry
