// utf8_lossy and is_utf8: valid text passes through byte for byte; each
// kind of invalid sequence becomes U+FFFD, and only that sequence.
#include "support/utf8_lossy.h"

#include <gtest/gtest.h>

#include <string>

namespace zor {
namespace {

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

TEST(Utf8Lossy, ValidTextIsUnchanged) {
  // The length 10 keeps the text past the NUL. The last entry shows that a U+FFFD already in the
  // input counts as valid text.
  for (const std::string text : {std::string(), std::string("plain ascii"), std::string("nul\0inside", 10),
                                 std::string("\xc2\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"),
                                 kReplacement}) {
    EXPECT_EQ(utf8_lossy(text), text);
    EXPECT_TRUE(is_utf8(text));
  }
}

TEST(Utf8Lossy, EachInvalidSequenceIsReplacedAndTheRestKept) {
  struct Case {
    const char* what;
    std::string in;
    std::string shown;
  };
  const std::string r = kReplacement;
  // One replacement covers the longest prefix that could still begin a valid sequence: E2 82 lacks
  // only its third byte, so the pair gives one r, while 80 can never follow E0, so E0 80 80 gives
  // three. The byte that breaks a sequence is examined afresh, which is why z and C2 A9 survive.
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"byte never used in UTF-8", "a\xffz", "a" + r + "z"},
      {"overlong two-byte form", "\xc0\x80", r + r},
      {"overlong three-byte form", "\xe0\x80\x80", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "ok\xe2\x82", "ok" + r},
      {"truncated before ascii", "\xe2\x82z", r + "z"},
      {"truncated before a valid sequence", "\xf0\x9f\xc2\xa9", r + "\xc2\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.shown) << c.what;
    EXPECT_FALSE(is_utf8(c.in)) << c.what;
    EXPECT_TRUE(is_utf8(utf8_lossy(c.in))) << c.what;
  }
}

}  // namespace
}  // namespace zor
