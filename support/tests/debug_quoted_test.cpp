/*
 * Runs a table of inputs through debug_quoted and compares each result with the exact literal
 * expected, surrounding quotes included.
 */
#include "support/debug_quoted.h"

#include <string>

#include <gtest/gtest.h>

namespace zor {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlsAndKeepsOtherBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {std::string("\x01\x1f", 2), "\"\\u{1}\\u{1f}\""},
      {"esc\x1b del\x7f", "\"esc\\u{1b} del\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << "input bytes: " << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace zor
