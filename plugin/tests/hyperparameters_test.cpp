/*
 * Runs parse_hyperparameters over two tables of literal texts, one that must parse and one that
 * must fail, and checks the exact outcome of each row. An accepted text is compared through
 * dump(), which flattens the map to a string, so key order and value types are checked along with
 * the contents. A rejected text must give the expected message, line and column. The last test
 * calls debug_form directly, without parsing. A new case normally needs only a new table row.
 */
#include "plugin/src/hyperparameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace {

// The map as "key=value" lines in iteration order.
std::string dump(const HyperparameterMap& map) {
  std::string out;
  // Nothing is sorted here, so a map that iterates in the wrong order fails the comparison.
  // value.dump() writes JSON, which keeps the string "1" distinct from the number 1.
  for (const auto& [key, value] : map) out += key + "=" + value.dump() + "\n";
  return out;
}

// The object prefix takes 5 bytes, so the k-th '[' stands at column 5 + k and opens nesting level
// k + 1.
std::string nested_arrays(int count) {
  return "{\"a\":" + std::string(count, '[') + std::string(count, ']') + "}";
}

struct Accepted {
  // Also becomes the suffix of the test's name, so it must be unique within the table and use only
  // letters and digits.
  const char* name;
  std::string text;
  std::string map;  // dump() of the expected map
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Accepted. It keeps raw text bytes out of the test listing.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class AcceptedText : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedText, GivesTheMap) {
  const Accepted& c = GetParam();
  auto parsed = parse_hyperparameters(c.text);
  // Must be an ASSERT: the next line reads value(), which needs a successful parse. The streamed
  // operands, error() included, are evaluated only when the check fails.
  ASSERT_TRUE(parsed.ok()) << "text: " << c.text << "\nerror: " << debug_form(parsed.error());
  EXPECT_EQ(dump(parsed.value()), c.map) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Hyperparameters, AcceptedText,
    testing::Values(
        Accepted{"EmptyObject", "{}", ""},
        Accepted{"WhitespaceAroundAndKeysInByteOrder", " \t{\"b\":1,\"a\":2}\r\n", "a=2\nb=1\n"},
        Accepted{"RepeatedKeyKeepsTheLastValue", "{\"a\":1,\"a\":2}", "a=2\n"},
        // Unsigned byte order: 'Z' (0x5A) < 'z' (0x7A) < U+00E9 (0xC3 0xA9).
        Accepted{"KeysOrderedByUnsignedBytes", "{\"\xC3\xA9\":0,\"z\":1,\"Z\":2}", "Z=2\nz=1\n\xC3\xA9=0\n"},
        Accepted{"EveryValueKindAndNestedRepeats",
                 "{\"o\":{\"k\":1,\"k\":[true,null,{\"x\":\"y\"}]},\"n\":-3,\"u\":18446744073709551615,"
                 "\"f\":2.5,\"s\":\"\\u00e9\\n\",\"e\":[]}",
                 "e=[]\nf=2.5\nn=-3\no={\"k\":[true,null,{\"x\":\"y\"}]}\ns=\"\xC3\xA9\\n\"\n"
                 "u=18446744073709551615\n"},
        Accepted{"RepeatedKeyReplacesAContainer", "{\"a\":[1,[2]],\"a\":{\"b\":[]}}", "a={\"b\":[]}\n"},
        Accepted{"MembersSpreadOverLines", "{\n  \"a\" : 1 ,\n\t\"b\":\"x\"\n}\n", "a=1\nb=\"x\"\n"},
        // The outer object is level 1, so 126 nested arrays reach level 127.
        Accepted{"NestingAtTheLimit", nested_arrays(126),
                 "a=" + std::string(126, '[') + std::string(126, ']') + "\n"}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

struct Rejected {
  const char* name;
  std::string text;
  std::string message;
  uint64_t line;
  uint64_t column;
};

void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }

class RejectedText : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedText, SaysWhatAndWhere) {
  const Rejected& c = GetParam();
  auto parsed = parse_hyperparameters(c.text);
  ASSERT_FALSE(parsed.ok()) << "text: " << c.text << "\nmap: " << dump(parsed.value());
  const ParseError& e = parsed.error();
  // EXPECT rather than ASSERT, so one run reports a wrong message and a wrong position together.
  EXPECT_EQ(e.message, c.message) << "text: " << c.text;
  EXPECT_EQ(e.line, c.line) << "text: " << c.text;
  EXPECT_EQ(e.column, c.column) << "text: " << c.text;
}

// A bad byte is reported at its own column, while input that ends early is reported at the last
// byte read: {"a":1 has 6 bytes and gives column 6. DeepTopLevelArray shows that the depth limit
// is hit before the unclosed brackets or the wrong top-level type are reported.
INSTANTIATE_TEST_SUITE_P(
    Hyperparameters, RejectedText,
    testing::Values(
        Rejected{"Empty", "", "EOF while parsing a value", 1, 0},
        Rejected{"WhitespaceOnly", " \t\r\n  ", "EOF while parsing a value", 2, 2},
        Rejected{"EndsAfterNewline", "\n", "EOF while parsing a value", 2, 0},
        Rejected{"Array", "[1,2]", "invalid type: sequence, expected a map", 1, 1},
        Rejected{"ArrayAfterWhitespace", "\n  []", "invalid type: sequence, expected a map", 2, 3},
        Rejected{"String", "\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected a map", 1, 1},
        Rejected{"Integer", "5", "invalid type: integer `5`, expected a map", 1, 1},
        Rejected{"NegativeInteger", "-5", "invalid type: integer `-5`, expected a map", 1, 1},
        Rejected{"Float", "1.5", "invalid type: floating point `1.5`, expected a map", 1, 1},
        Rejected{"Boolean", "true", "invalid type: boolean `true`, expected a map", 1, 1},
        Rejected{"Null", " null", "invalid type: null, expected a map", 1, 2},
        // Only well-formed values are named by kind.
        Rejected{"MalformedArray", "[1,x]", "syntax error while parsing value - invalid literal", 1, 4},
        Rejected{"NotJsonAtAll", "x", "syntax error while parsing value - invalid literal", 1, 1},
        Rejected{"TrailingLetter", "{} x", "trailing characters", 1, 4},
        Rejected{"TrailingOnLaterLine", "{}\n\n  x", "trailing characters", 3, 3},
        Rejected{"SecondObject", "{}{}", "trailing characters", 1, 3},
        Rejected{"ExtraBrace", "{}}", "trailing characters", 1, 3},
        // Level 128 is the 127th nested array; the error is found at its
        // bracket, byte 5 + 127 of the line.
        Rejected{"NestingOverTheLimit", nested_arrays(127), "recursion limit exceeded", 1, 132},
        Rejected{"NestedObjectsOverTheLimit",
                 [] {
                   std::string t = "{";
                   // Each round adds 5 bytes ending in '{', so the brace opening level 128 is byte
                   // 1 + 127 * 5 = 636. The 128 closing braces balance the text, leaving depth as
                   // its only error.
                   for (int i = 0; i < 127; ++i) t += "\"k\":{";
                   return t + std::string(128, '}');
                 }(),
                 "recursion limit exceeded", 1, 1 + 127 * 5},
        Rejected{"DeepTopLevelArray", std::string(200, '['), "recursion limit exceeded", 1, 128},
        Rejected{"InvalidUtf8InString", "{\"a\":\"\xFF\"}",
                 "syntax error while parsing value - invalid string: ill-formed UTF-8 byte", 1, 7},
        Rejected{"InvalidUtf8InKey", "{\"\xC3\x28\":1}",
                 "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; expected "
                 "string literal",
                 1, 4},
        Rejected{"InvalidUtf8OutsideStrings", "{\xFF}",
                 "syntax error while parsing object key - invalid literal; expected string literal", 1, 2},
        Rejected{"ByteOrderMark", "\xEF\xBB\xBF{}", "syntax error while parsing value - invalid literal", 1, 1},
        Rejected{"FormFeedIsNoWhitespace", "\f{}", "syntax error while parsing value - invalid literal", 1, 1},
        Rejected{"NoComments", "{/**/}",
                 "syntax error while parsing object key - invalid literal; expected string literal", 1, 2},
        Rejected{"ErrorOnThirdLine", "{\n  \"a\": 1,\n  \"b\": x\n}",
                 "syntax error while parsing value - invalid literal", 3, 8},
        Rejected{"UnterminatedObject", "{\"a\":1", "EOF while parsing an object", 1, 6},
        Rejected{"MissingValue", "{\"a\":", "EOF while parsing a value", 1, 5},
        Rejected{"UnterminatedList", "{\"a\":[1", "EOF while parsing a list", 1, 7},
        Rejected{"UnterminatedString", "{\"a\":\"abc", "EOF while parsing a string", 1, 9},
        Rejected{"MissingColon", "{\"a\" 1}",
                 "syntax error while parsing object separator - unexpected number literal; expected ':'", 1, 6}),
    [](const testing::TestParamInfo<Rejected>& info) { return std::string(info.param.name); });

TEST(HyperparametersDebugForm, QuotesTheMessageAndGivesThePosition) {
  EXPECT_EQ(debug_form(ParseError{"EOF while parsing a value", 1, 0}),
            "Error(\"EOF while parsing a value\", line: 1, column: 0)");
  // Quotes and backslashes inside the message are both escaped: "a\b" comes out as \"a\\b\".
  EXPECT_EQ(debug_form(ParseError{"invalid type: string \"a\\b\", expected a map", 12, 345}),
            "Error(\"invalid type: string \\\"a\\\\b\\\", expected a map\", line: 12, column: 345)");
}

}  // namespace
}  // namespace zor
