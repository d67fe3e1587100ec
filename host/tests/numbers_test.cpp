/*
 * Runs parse_decimal over a table of texts and checks either the parsed value or pieces of the
 * error. A refused text must give the reason, the option name and the quoted text, so that a user
 * can tell which argument was wrong. A second test moves the maximum, down to 64 and up to the
 * whole 64-bit range.
 */
#include "host/src/numbers.h"

#include <gtest/gtest.h>

namespace zor::host {
namespace {

struct Case {
  const char* text;
  bool ok;
  uint64_t value;       // when ok
  const char* message;  // a piece of the error, when not ok
};

TEST(ParseDecimal, AcceptsPlainDecimalUpToTheMaximumAndRejectsEverythingElse) {
  const Case cases[] = {
      {"0", true, 0, nullptr},
      {"10000", true, 10000, nullptr},
      {"010", true, 10, nullptr},  // leading zero is not octal
      {"0x10", false, 0, "unexpected characters"},
      {"9223372036854775807", true, kMaxFuel, nullptr},
      {"9223372036854775808", false, 0, "largest accepted value is 9223372036854775807"},
      {"18446744073709551616", false, 0, "largest accepted value"},  // beyond 64 bits
      {"99999999999999999999999", false, 0, "largest accepted value"},
      {"-1", false, 0, "sign"},
      {"+5", false, 0, "sign"},
      {"-0", false, 0, "sign"},
      {"", false, 0, "expected a decimal number"},
      {" 5", false, 0, "expected a decimal number"},
      {"5 ", false, 0, "unexpected characters"},
      {"12abc", false, 0, "unexpected characters"},
      {"1e3", false, 0, "unexpected characters"},
      {"abc", false, 0, "expected a decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    auto r = parse_decimal("--fuel", c.text, kMaxFuel);
    // ASSERT leaves the test on a mismatch, because the checks below ask for value() or error()
    // according to c.ok and would otherwise ask a result in the other state.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("--fuel"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(std::string("\"") + c.text + "\""), std::string::npos) << r.error();
    }
  }
}

TEST(ParseDecimal, HonoursASmallerMaximum) {
  // The maximum is inclusive: with 64 as the limit, 64 passes and 65 is refused.
  EXPECT_EQ(parse_decimal("--threads", "64", 64).value(), 64u);
  EXPECT_FALSE(parse_decimal("--threads", "65", 64).ok());
  EXPECT_EQ(parse_decimal("--limit", "18446744073709551615", UINT64_MAX).value(), UINT64_MAX);
}

}  // namespace
}  // namespace zor::host
