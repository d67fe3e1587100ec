/*
 * Checks that tracks, solutions and solution data survive being written and read back, and that
 * malformed input is refused with the expected message. Small encoders and decoders at the top
 * build inputs and take apart output without the readers under test, so an error shared by a
 * writer and its reader can't hide. Most tests are tables: a loop feeds a row to a reader, then
 * compares either the value or the error text. A result's value is read only after an assertion
 * that it is ok. Track and solution texts also go through the JSON-value readers, which must agree
 * with the plain text parsers.
 */
#include "challenges/src/vector_search/text_forms.h"

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zor::vector_search {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// This is 18446744073709551615, a value that a double or a signed 64-bit integer can't hold
// exactly. It therefore shows up a reader or writer that passes indexes through either type.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ---- Independent encoders for building inputs by hand ------------------------

using Bytes = std::vector<unsigned char>;

// Standard alphabet, '=' padding (RFC 4648), written out here rather than
// taken from the library the reader uses.
std::string base64(const Bytes& in) {
  // The position of a character in this string is its 6-bit value, so the order must not change.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters. Missing bytes in the last group count as zero and their
  // characters become '='. For the single byte 0x41 the triple is 0x410000, its top two 6-bit
  // values are 16 and 16, and the result is "QQ==".
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t a = in[i];
    const uint32_t b = i + 1 < in.size() ? in[i + 1] : 0;
    const uint32_t c = i + 2 < in.size() ? in[i + 2] : 0;
    const uint32_t triple = (a << 16) | (b << 8) | c;
    out += kAlphabet[(triple >> 18) & 63];
    out += kAlphabet[(triple >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[triple & 63] : '=';
  }
  return out;
}

// Reverses base64 for text already known to be well formed. It validates nothing: an unexpected
// character counts as 63, like '/', and a last group of fewer than four characters is dropped. Use
// it on the writer's output, not to judge whether a text is acceptable.
Bytes base64_decode(const std::string& text) {
  auto value = [](char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
  };
  Bytes out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    // Padding has to be replaced by zero here because value('=') would give 63 and set bits in the
    // triple.
    const uint32_t triple = (value(text[i]) << 18) | (value(text[i + 1]) << 12) |
                            (text[i + 2] == '=' ? 0 : value(text[i + 2]) << 6) |
                            (text[i + 3] == '=' ? 0 : value(text[i + 3]));
    // The triple holds at most 24 bits, so this shift leaves one byte. The other two bytes are
    // output only where no '=' stands, which restores the original length: "QQ==" gives one byte,
    // 0x41.
    out.push_back(triple >> 16);
    if (text[i + 2] != '=') out.push_back((triple >> 8) & 0xFF);
    if (text[i + 3] != '=') out.push_back(triple & 0xFF);
  }
  return out;
}

// `window_bits` 16 + 15 is gzip, 15 is zlib's own format.
Bytes compress(const Bytes& in, int window_bits = 16 + 15) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the level and the wrapper chosen in deflateInit2, so it can be asked for
  // only after that call. With this much room a single deflate call with Z_FINISH completes the
  // stream, and no loop is needed.
  Bytes out(deflateBound(&stream, in.size()));
  // zlib declares next_in without const by default, though deflate only reads from it.
  stream.next_in = const_cast<unsigned char*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is cut to the bytes really written. Tests that
  // count from the end of the stream, or append to it, depend on this.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// gzip of `size` zero bytes, fed through deflate a megabyte at a time.
Bytes gzip_of_zeros(size_t size) {
  // Uses a fixed block of zeros and a small output buffer, so that a very large input never has to
  // exist in memory as a whole.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const Bytes zeros(1 << 20);
  Bytes out;
  unsigned char piece[1 << 16];
  size_t fed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // New input is given only once the previous block is used up. When the output piece fills
    // first, the next round carries on with the same block.
    if (stream.avail_in == 0 && fed < size) {
      const size_t n = std::min(zeros.size(), size - fed);
      stream.next_in = const_cast<unsigned char*>(zeros.data());
      stream.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    // Z_FINISH starts with the call that receives the last block and is repeated until the stream
    // ends, since zlib allows no new input after it. A size of zero asks for Z_FINISH at once,
    // giving a valid empty stream.
    status = deflate(&stream, fed == size ? Z_FINISH : Z_NO_FLUSH);
    // avail_out is what deflate left unused, so the difference is the number of bytes produced in
    // this round, which may be zero.
    out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
  }
  deflateEnd(&stream);
  return out;
}

// Unpacks the first gzip member in 64 KiB pieces. Bytes after that member are not reported, so
// this can't be used to check for trailing data.
Bytes gunzip(const Bytes& in) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
  Bytes out;
  unsigned char piece[1 << 16];
  stream.next_in = const_cast<unsigned char*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  // Input that runs out early makes inflate return something other than Z_OK, which ends the loop.
  // The check below then fails instead of the loop running forever.
  while (status == Z_OK) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// The binary form: a little-endian u64 count, then the little-endian u64s.
Bytes binary_form(uint64_t count, const std::vector<uint64_t>& indexes) {
  Bytes out;
  auto put = [&](uint64_t v) {
    // Shifting out the low byte first makes the result independent of the machine's byte order:
    // 258 becomes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  // The count is a separate argument and isn't checked against the list, so tests can build
  // binaries whose count contradicts their data.
  put(count);
  for (const uint64_t index : indexes) put(index);
  return out;
}

// Wraps arbitrary bytes in valid gzip and base64, so that a refusal of the text must come from the
// binary form inside it.
std::string solution_text(const Bytes& binary) { return base64(compress(binary)); }

// The C++ standard fixes the output of mt19937_64 for a given seed, so the same indexes come back
// on each run and platform. Values span the full 64-bit range and hardly compress.
std::vector<uint64_t> random_indexes(size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> indexes(count);
  for (uint64_t& index : indexes) index = random();
  return indexes;
}

// Turns an unexpected success into a readable string, so comparing with an expected message fails
// and shows "(accepted)" instead of touching an error that isn't there. The template lets it take
// results with different value types.
template <class T>
std::string error_of(const gantry::Result<T, ReadError>& result) {
  return result.ok() ? "(accepted)" : result.error().message;
}

// ---- Input of the wrong kind ---------------------------------------------------

TEST(TextFormsTest, WrongKindNamesTheKindAndTheReadersExpectation) {
  using Reader = std::function<std::string(const json&)>;
  // The readers return different result types, so they are wrapped to yield just the message and
  // can share one table.
  const Reader track = [](const json& v) { return error_of(read_track(v)); };
  const Reader solution = [](const json& v) { return error_of(read_solution(v)); };
  const Reader data = [](const json& v) { return error_of(read_solution_data(v)); };
  // Sends the same kinds of value through the text parser by first writing them out as JSON. Both
  // routes into solution data must describe a wrong kind in the same way.
  const Reader data_text = [](const json& v) { return error_of(parse_solution_data(v.dump())); };
  const Reader field = [](const json& v) { return error_of(read_solution_data_field(v)); };
  struct Case {
    const char* reader_name;
    Reader reader;
    json value;
    std::string expected;
  };
  // Scalars are quoted in the message while sequences, maps and null are only named. In the row
  // with a"b the quote is escaped again in the message, so the echoed string keeps clear limits.
  const Case cases[] = {
      {"track", track, json(5), "invalid type: integer `5`, expected a string of the form 'key=value,key=value'"},
      {"track", track, json::array({1, 2}),
       "invalid type: sequence, expected a string of the form 'key=value,key=value'"},
      {"track", track, json(nullptr), "invalid type: null, expected a string of the form 'key=value,key=value'"},
      {"track", track, json::object({{"query_count", 10}}),
       "invalid type: map, expected a string of the form 'key=value,key=value'"},
      {"solution", solution, json::array({1, 2}),
       "invalid type: sequence, expected a base64 encoded, compressed, bincode serialized Solution"},
      {"solution", solution, json(true),
       "invalid type: boolean `true`, expected a base64 encoded, compressed, bincode serialized Solution"},
      {"solution", solution, json(-3),
       "invalid type: integer `-3`, expected a base64 encoded, compressed, bincode serialized Solution"},
      {"solution data", data, json("x"), "invalid type: string \"x\", expected struct SolutionData"},
      {"solution data", data, json::array(), "invalid type: sequence, expected struct SolutionData"},
      {"solution data", data, json(1.5), "invalid type: floating point `1.5`, expected struct SolutionData"},
      {"solution data text", data_text, json::array({1, 2}), "invalid type: sequence, expected struct SolutionData"},
      {"solution data text", data_text, json(7), "invalid type: integer `7`, expected struct SolutionData"},
      {"solution data text", data_text, json("a\"b"), "invalid type: string \"a\\\"b\", expected struct SolutionData"},
      {"solution data text", data_text, json(false), "invalid type: boolean `false`, expected struct SolutionData"},
      {"solution data text", data_text, json(nullptr), "invalid type: null, expected struct SolutionData"},
      {"field", field, json(5), "invalid type: integer `5`, expected field identifier"},
      {"field", field, json(true), "invalid type: boolean `true`, expected field identifier"},
      {"field", field, json::object(), "invalid type: map, expected field identifier"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reader(c.value), c.expected) << c.reader_name << " offered " << c.value.dump();
  }
}

// ---- Track -----------------------------------------------------------------------

TEST(TextFormsTest, TrackWritesAndReadsBack) {
  // Both ends of the range are included: 0 is an accepted count, and so is kMaxQueryCount itself.
  for (const uint32_t count : {0u, 1u, 10u, 1000u, kMaxQueryCount}) {
    const Track track{count};
    const std::string text = write_track(track);
    EXPECT_EQ(text, "query_count=" + std::to_string(count));
    auto read = parse_track(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().message;
    EXPECT_EQ(read.value(), track);
    auto from_json = read_track(json(text));
    ASSERT_TRUE(from_json.ok()) << text;
    EXPECT_EQ(from_json.value(), track);
  }
}

// Sets out the track grammar: one decimal number under one exact key, without spaces, signs or
// leading zeros.
TEST(TextFormsTest, TrackRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    uint32_t query_count = 0;
  };
  // The rows above the limit grow on purpose. 171799 is one too many, 4294967296 is 2^32 and would
  // wrap to 0 in a uint32_t, and the 26-digit number doesn't fit 64 bits either; all three must
  // give the same limit error. A repeated key is refused even when both values agree. The last row
  // passes its length, 14, because the text ends in a NUL that a plain C string would lose.
  const Case cases[] = {
      {"query_count=171798", "", 171798},
      {"query_count=171799", "largest query_count, 171798"},
      {"query_count=4294967296", "largest query_count, 171798"},
      {"query_count=99999999999999999999999999", "largest query_count, 171798"},
      {"", "track is empty"},
      {"query_count", "pair \"query_count\" has no '='"},
      {"query_count=1,query_count=1", "query_count is given more than once"},
      {"query_count=1,query_count=2", "query_count is given more than once"},
      {"foo=1", "key \"foo\" is unknown"},
      {"query_count=1,foo=2", "key \"foo\" is unknown"},
      {"QUERY_COUNT=1", "key \"QUERY_COUNT\" is unknown"},
      {" query_count=1", "key \" query_count\" is unknown"},
      {"=1", "key \"\" is unknown"},
      {"query_count=1,", "empty pair"},
      {",query_count=1", "empty pair"},
      {"query_count=1,,", "empty pair"},
      {"query_count=", "value \"\" of query_count is not a decimal number"},
      {"query_count=+1", "value \"+1\" of query_count is not a decimal number"},
      {"query_count=-1", "value \"-1\" of query_count is not a decimal number"},
      {"query_count=010", "value \"010\" of query_count is not a decimal number"},
      {"query_count=00", "value \"00\" of query_count is not a decimal number"},
      {"query_count= 1", "value \" 1\" of query_count is not a decimal number"},
      {"query_count=1 ", "value \"1 \" of query_count is not a decimal number"},
      {"query_count=1x", "value \"1x\" of query_count is not a decimal number"},
      {"query_count=0x10", "value \"0x10\" of query_count is not a decimal number"},
      {"query_count=1.0", "value \"1.0\" of query_count is not a decimal number"},
      {"query_count=1=2", "value \"1=2\" of query_count is not a decimal number"},
      {std::string("query_count=1\0", 14), "value \"1\\0\" of query_count is not a decimal number"},
  };
  for (const Case& c : cases) {
    auto track = parse_track(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(track.ok()) << "'" << c.text << "': " << track.error().message;
      EXPECT_EQ(track.value().query_count, c.query_count) << c.text;
    } else {
      ASSERT_FALSE(track.ok()) << "'" << c.text << "' was accepted";
      EXPECT_THAT(track.error().message, HasSubstr(c.error)) << c.text;
      // The same text offered as a JSON string gives the same error.
      EXPECT_EQ(error_of(read_track(json(c.text))), track.error().message) << c.text;
    }
  }
}

// The key comes from the input and is repeated in the message, so its echo has to be cut. A
// 10000-character key must still give a message under 200 bytes that states the reason.
TEST(TextFormsTest, TrackErrorCutsALongKey) {
  const std::string key(10000, 'k');
  const std::string message = error_of(parse_track(key + "=1"));
  EXPECT_THAT(message, HasSubstr("is unknown"));
  EXPECT_LT(message.size(), 200u) << message;
}

// ---- Solution --------------------------------------------------------------------

TEST(TextFormsTest, SolutionWritesAndReadsBack) {
  struct Case {
    const char* name;
    std::vector<uint64_t> indexes;
  };
  // The largest row also tests the limit on text length. 171798 indexes make 8 + 8 * 171798 =
  // 1374392 bytes, which random values keep from compressing, and base64 adds a third, so roughly
  // 1.83 million characters must still be accepted.
  const Case cases[] = {
      {"empty", {}},
      {"one zero", {0}},
      {"extremes", {0, kU64Max, 1, kU64Max - 1}},
      {"counting", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"random, 1000", random_indexes(1000, 7)},
      {"random, the most a solution holds", random_indexes(kMaxQueryCount, 11)},
  };
  for (const Case& c : cases) {
    const Solution solution{c.indexes};
    const std::string text = write_solution(solution);
    // The writer's text is base64 of gzip of the binary form, as decoded
    // here without the reader.
    EXPECT_EQ(gunzip(base64_decode(text)), binary_form(c.indexes.size(), c.indexes)) << c.name;
    auto read = parse_solution(text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
    EXPECT_EQ(read.value(), solution) << c.name;
    // Writing the parsed value again must give the same characters, so the gzip output may not
    // contain anything that changes between calls, such as the current time.
    EXPECT_EQ(write_solution(read.value()), text) << c.name << ": the writer is deterministic";
    auto from_json = read_solution(json(text));
    ASSERT_TRUE(from_json.ok()) << c.name;
    EXPECT_EQ(from_json.value(), solution) << c.name;
  }
}

// Readers must depend on the decompressed content and not on the exact bytes our own writer
// produces, because different compressors encode the same data differently.
TEST(TextFormsTest, SolutionReadsTextsOfOtherGzipWriters) {
  // Made by another gzip implementation (its own header fields and
  // compressor settings): count 2, then 7 and 2^64 - 1; and count 0.
  struct Case {
    const char* text;
    std::vector<uint64_t> indexes;
  };
  const Case cases[] = {
      {"H4sIAAAAAAACA2NigAB2KP0fCgAv/mXDGAAAAA==", {7, kU64Max}},
      {"H4sIAAAAAAACA2NggAAAad8iZQgAAAA=", {}},
  };
  for (const Case& c : cases) {
    auto read = parse_solution(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.value().indexes, c.indexes) << c.text;
  }
  // And gzip at another level, built here.
  const std::vector<uint64_t> indexes = {3, 1, 4, 1, 5, 9, 2, 6};
  // The list is unsorted and holds 1 twice, so this also shows that order and duplicates are kept.
  auto read = parse_solution(solution_text(binary_form(indexes.size(), indexes)));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().indexes, indexes);
}

// Damages one layer at a time, from base64 through gzip to the binary form, and expects the
// message to name the layer that failed.
TEST(TextFormsTest, SolutionRefusesEveryMalformedLayer) {
  const std::vector<uint64_t> two = {5, 6};
  const Bytes valid_gzip = compress(binary_form(2, two));
  const std::string valid = base64(valid_gzip);
  // The undamaged text must pass first. Otherwise the rows below could be refused for a reason
  // unrelated to their damage.
  ASSERT_TRUE(parse_solution(valid).ok());
  // A valid text with two padding characters (count 2, then 7 and 2^64 - 1).
  const std::string padded = "H4sIAAAAAAACA2NigAB2KP0fCgAv/mXDGAAAAA==";
  ASSERT_TRUE(parse_solution(padded).ok());

  // A gzip stream ends with a 4-byte checksum and a 4-byte length, so dropping 5 bytes removes the
  // length and part of the checksum. The compressed data is still whole, yet the stream must count
  // as truncated.
  Bytes truncated(valid_gzip.begin(), valid_gzip.end() - 5);
  Bytes trailing = valid_gzip;
  trailing.push_back('x');
  Bytes two_members = valid_gzip;
  // The gzip format allows several members in a row, but here a second one is refused as extra
  // bytes, even though it is valid in itself.
  two_members.insert(two_members.end(), valid_gzip.begin(), valid_gzip.end());
  Bytes bad_crc = valid_gzip;
  // Eight bytes from the end is the first byte of the checksum. Flipping one bit there leaves the
  // data intact, so only the checksum comparison can notice.
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes bad_header = valid_gzip;
  bad_header[0] = 0;

  // One byte over the bound, and one index over the most a solution holds.
  Bytes over_bound(kMaxSolutionBinaryBytes + 1, 0);
  // As a binary this takes 8 + 8 * (kMaxQueryCount + 1) bytes, so it is stopped by the size bound
  // with the same message as the row that is a single byte over.
  const std::vector<uint64_t> too_many(kMaxQueryCount + 1, 0);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Some rows fix the order of the checks. The row one byte over the bound is all zeros and would
  // also fail the count check, yet the size error is expected. "QR==" decodes to the same byte as
  // "QQ==" but has leftover bits set, so only one spelling of a value is accepted. A count of 2^64
  // - 1 overflows when multiplied by 8, and must still be reported as a mismatch with 0 bytes.
  const Case cases[] = {
      {"empty text", "", "solution does not decompress: it is empty"},
      {"not base64", "@@@@", "solution is not valid base64"},
      {"url-safe alphabet", "-_-_", "solution is not valid base64"},
      {"padding missing", padded.substr(0, padded.size() - 2), "solution is not valid base64"},
      {"padding cut short", padded.substr(0, padded.size() - 1), "solution is not valid base64"},
      {"padding too long", padded + "=", "solution is not valid base64"},
      {"padding, then more", padded + "QQ==", "solution is not valid base64"},
      {"padding inside", "QQ==" + valid, "solution is not valid base64"},
      {"trailing bits set", "QR==", "solution is not valid base64"},
      {"line break", valid.substr(0, 8) + "\n" + valid.substr(8), "solution is not valid base64"},
      {"space after", valid + " ", "solution is not valid base64"},
      {"not gzip", base64(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}),
       "solution does not decompress: "},
      {"zlib format, not gzip", base64(compress(binary_form(2, two), 15)), "solution does not decompress: "},
      {"bad gzip magic", base64(bad_header), "solution does not decompress: "},
      {"bad checksum", base64(bad_crc), "solution does not decompress: incorrect data check"},
      {"truncated gzip", base64(truncated), "solution does not decompress: the gzip stream is truncated"},
      {"gzip header only", base64(Bytes(valid_gzip.begin(), valid_gzip.begin() + 10)),
       "solution does not decompress: the gzip stream is truncated"},
      {"byte after gzip", base64(trailing), "solution has 1 bytes after the end of its gzip stream"},
      {"second gzip member", base64(two_members),
       "solution has " + std::to_string(valid_gzip.size()) + " bytes after the end of its gzip stream"},
      {"count larger than data", solution_text(binary_form(3, two)), "solution counts 3 indexes but 16 bytes follow"},
      {"count smaller than data", solution_text(binary_form(1, two)), "solution counts 1 indexes but 16 bytes follow"},
      {"count of 2^64 - 1", solution_text(binary_form(kU64Max, {})),
       "solution counts 18446744073709551615 indexes but 0 bytes follow"},
      {"partial index", solution_text([] {
         // One whole index plus one stray byte leaves 9 bytes after the count, which is not a
         // multiple of 8. The remainder must be refused, not rounded away.
         Bytes b = binary_form(1, {9});
         b.push_back(0);
         return b;
       }()),
       "solution counts 1 indexes but 9 bytes follow"},
      {"no count", solution_text(Bytes{1, 2, 3}), "solution decompresses to 3 bytes, too few for its 8-byte count"},
      {"nothing at all", solution_text(Bytes{}), "solution decompresses to 0 bytes, too few for its 8-byte count"},
      {"one byte over the bound", solution_text(over_bound),
       "solution decompresses to more than " + std::to_string(kMaxSolutionBinaryBytes) + " bytes"},
      {"one index too many", solution_text(binary_form(too_many.size(), too_many)),
       "solution decompresses to more than " + std::to_string(kMaxSolutionBinaryBytes) + " bytes"},
      {"text too long", std::string(kMaxSolutionTextBytes + 4, 'A'),
       "solution text is " + std::to_string(kMaxSolutionTextBytes + 4) + " bytes long, more than the " +
           std::to_string(kMaxSolutionTextBytes) + " accepted"},
  };
  for (const Case& c : cases) {
    auto read = parse_solution(c.text);
    ASSERT_FALSE(read.ok()) << c.name << " was accepted";
    // Matches a substring because some rows stop after "does not decompress: ", where the detail
    // depends on the kind of damage.
    EXPECT_THAT(read.error().message, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(error_of(read_solution(json(c.text))), read.error().message) << c.name;
  }
}

TEST(TextFormsTest, SolutionRefusesADecompressionBomb) {
  // 100 MB of zeros compress to about 100 KB, well inside the text bound:
  // only the bound on the decompressed size stops it.
  const std::string bomb = base64(gzip_of_zeros(size_t{100} << 20));
  // If the text were over the length limit, it would be refused before decompression and the test
  // would prove nothing about the bound on the output.
  ASSERT_LT(bomb.size(), kMaxSolutionTextBytes);
  EXPECT_EQ(error_of(parse_solution(bomb)),
            "solution decompresses to more than " + std::to_string(kMaxSolutionBinaryBytes) + " bytes");
}

// ---- SolutionData ------------------------------------------------------------------

TEST(TextFormsTest, SolutionDataWritesAndReadsBack) {
  struct Case {
    std::vector<uint64_t> indexes;
    std::string text;
  };
  // The text is compared exactly, so the writer must add no whitespace, and the largest value must
  // appear with all its digits instead of in floating-point form.
  const Case cases[] = {
      {{}, R"({"indexes":[]})"},
      {{0}, R"({"indexes":[0]})"},
      {{1, 2, kU64Max}, R"({"indexes":[1,2,18446744073709551615]})"},
  };
  for (const Case& c : cases) {
    const SolutionData data{c.indexes};
    EXPECT_EQ(write_solution_data(data), c.text);
    auto read = parse_solution_data(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.value(), data) << c.text;
    auto from_json = read_solution_data(json::parse(c.text));
    ASSERT_TRUE(from_json.ok()) << c.text << ": " << from_json.error().message;
    EXPECT_EQ(from_json.value(), data) << c.text;
  }
  // The most indexes a solution holds.
  const SolutionData largest{random_indexes(kMaxQueryCount, 3)};
  // An index can take 20 digits and a comma, so this text may approach 171798 * 21, about 3.6
  // million characters. The text limit must leave room for it.
  auto read = parse_solution_data(write_solution_data(largest));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), largest);
  // Converting to a solution must keep the indexes and their order.
  EXPECT_EQ(to_solution(largest).indexes, largest.indexes);
}

TEST(TextFormsTest, SolutionDataTextRules) {
  // Starts with one zero and adds kMaxQueryCount more, so the list is exactly one index over the
  // limit.
  std::string too_many = R"({"indexes":[0)";
  for (uint32_t i = 0; i < kMaxQueryCount; ++i) too_many += ",0";
  too_many += "]}";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // The default lets refused rows leave out the indexes, which are compared only for accepted
    // ones.
    std::vector<uint64_t> indexes = {};
  };
  // Type errors quote the value as the JSON reader saw it, not as it was typed: 1e3 comes back as
  // 1000.0, and 2^64, too big for an unsigned integer, as a floating point number. -0 is still an
  // integer and reads as 0. Bytes after the closing brace get their own message, even when they
  // are not valid JSON. The last row would be invalid JSON too, but its length must be refused
  // first.
  const Case cases[] = {
      {" {\n  \"indexes\" : [ 1 ,\t2 ]\n}\r\n", "", {1, 2}},
      {R"({"indexes":[-0]})", "", {0}},
      {"{}", "missing field `indexes`"},
      {R"({"indexes":[1],"indexes":[2]})", "duplicate field `indexes`"},
      // A repeat whose first value is refused: the first refusal is told
      // (a parsed document would keep only the last value and accept it).
      {R"({"indexes":[-1],"indexes":[1]})", "invalid value: integer `-1`, expected u64"},
      {R"({"indexes":[],"foo":1})", "unknown field `foo`, expected `indexes`"},
      {R"({"Indexes":[]})", "unknown field `Indexes`, expected `indexes`"},
      {R"({"indexes":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"indexes":null})", "invalid type: null, expected a sequence"},
      {R"({"indexes":{}})", "invalid type: map, expected a sequence"},
      {R"({"indexes":"1,2"})", "invalid type: string \"1,2\", expected a sequence"},
      {R"({"indexes":[1.5]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"indexes":[1e3]})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"indexes":[-1]})", "invalid value: integer `-1`, expected u64"},
      {R"({"indexes":["1"]})", "invalid type: string \"1\", expected u64"},
      {R"({"indexes":[[1]]})", "invalid type: sequence, expected u64"},
      {R"({"indexes":[{}]})", "invalid type: map, expected u64"},
      {R"({"indexes":[true]})", "invalid type: boolean `true`, expected u64"},
      {R"({"indexes":[18446744073709551616]})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"", "solution data is not valid JSON: "},
      {R"({"indexes":[1,2])", "solution data is not valid JSON: "},
      {R"({"indexes":[1,]})", "solution data is not valid JSON: "},
      {R"({"indexes":[01]})", "solution data is not valid JSON: "},
      {"{\"indexes\":[1]}\xff", "solution data has characters after its object"},
      {R"({"indexes":[]} {})", "solution data has characters after its object"},
      {too_many, "solution data holds more than 171798 indexes"},
      {std::string(kMaxSolutionDataTextBytes + 1, ' '),
       "solution data text is " + std::to_string(kMaxSolutionDataTextBytes + 1) + " bytes long, more than the " +
           std::to_string(kMaxSolutionDataTextBytes) + " accepted"},
  };
  for (const Case& c : cases) {
    auto read = parse_solution_data(c.text);
    // Two rows hold very long texts, so a failure prints only the first 60 characters.
    const std::string shown = c.text.substr(0, 60);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << shown << ": " << read.error().message;
      EXPECT_EQ(read.value().indexes, c.indexes) << shown;
    } else {
      ASSERT_FALSE(read.ok()) << shown << " was accepted";
      EXPECT_THAT(read.error().message, HasSubstr(c.error)) << shown;
    }
  }
  // The JSON reader's echo of the bytes it last read is left out of the
  // message: they may be any bytes at all.
  EXPECT_THAT(error_of(parse_solution_data("{\"indexes\":[\xff]}")), Not(HasSubstr("\xff")));
}

// Applies the rules to JSON values already in memory. These can differ from parsed text, for
// example in how a number is stored.
TEST(TextFormsTest, SolutionDataValueRules) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: accepted
    std::vector<uint64_t> indexes = {};
  };
  // The first row stores 5 as a signed integer and 6 as an unsigned one. Both must be accepted,
  // since code that builds a value by hand often produces signed numbers; only the sign of the
  // value matters.
  const Case cases[] = {
      {"signed but not negative", json::object({{"indexes", json::array({json(int64_t{5}), json(uint64_t{6})})}}), "",
       {5, 6}},
      {"missing", json::object(), "missing field `indexes`"},
      {"unknown beside", json::object({{"indexes", json::array()}, {"extra", 1}}),
       "unknown field `extra`, expected `indexes`"},
      {"not an array", json::object({{"indexes", 3}}), "invalid type: integer `3`, expected a sequence"},
      {"negative", json::object({{"indexes", json::array({-4})}}), "invalid value: integer `-4`, expected u64"},
      {"fraction", json::object({{"indexes", json::array({0.5})}}), "invalid type: floating point `0.5`, expected u64"},
      {"too many", json::object({{"indexes", json(std::vector<uint64_t>(kMaxQueryCount + 1, 0))}}),
       "solution data holds more than 171798 indexes"},
  };
  for (const Case& c : cases) {
    auto read = read_solution_data(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
      EXPECT_EQ(read.value().indexes, c.indexes) << c.name;
    } else {
      // Whole messages are compared here, unlike in the text rules, because no JSON parser detail
      // is appended to them.
      EXPECT_EQ(error_of(read), c.error) << c.name;
    }
  }
}

// The name must match in full, so "index" is refused although it is a prefix of "indexes". A name
// of 100 characters is echoed as its first 40 followed by "...", which keeps the message short.
TEST(TextFormsTest, SolutionDataFieldReader) {
  auto field = read_solution_data_field(json("indexes"));
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(field.value(), SolutionDataField::indexes);
  EXPECT_EQ(error_of(read_solution_data_field(json("index"))), "unknown field `index`, expected `indexes`");
  EXPECT_EQ(error_of(read_solution_data_field(json(std::string(100, 'x')))),
            "unknown field `" + std::string(40, 'x') + "...`, expected `indexes`");
}

}  // namespace
}  // namespace zor::vector_search
