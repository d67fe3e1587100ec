/*
 * Converts tracks, solutions and solution data between text and structs, reporting refused input
 * as a ReadError value. The read_* functions for tracks and solutions only check the JSON kind and
 * hand the string to their parse_* twin. A solution passes through base64, gzip_capped inflation
 * and a count check, in that order, each stage bounding what the next may allocate. Solution data
 * has two separate readers, an event-driven one for raw text and one for a built JSON value; they
 * share the key reader, the element reader and the message texts, so their rules must be changed
 * together.
 */
#include "challenges/src/vector_search/text_forms.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "plugin/src/hyperparameters.h"
#include "plugin/src/json_events.h"
#include "support/debug_quoted.h"
#include "support/panic.h"

namespace zor::vector_search {
namespace {

using nlohmann::json;

gantry::Err<ReadError> read_error(std::string message) { return gantry::Err{ReadError{std::move(message)}}; }

gantry::Err<ReadError> invalid_type(const json& value, std::string_view expectation) {
  return read_error("invalid type: " + describe_json_kind(value) + ", expected " + std::string(expectation));
}

// A piece of untrusted text for a message: quoted, and cut after 40 bytes.
std::string excerpt(std::string_view text) {
  constexpr size_t kLongest = 40;
  if (text.size() <= kLongest) return debug_quoted(text);
  return debug_quoted(text.substr(0, kLongest)) + "...";
}

// ---- Track ---------------------------------------------------------------------

constexpr std::string_view kQueryCountKey = "query_count";

// A decimal number without sign or leading zeros, at most kMaxQueryCount.
gantry::Result<uint32_t, ReadError> query_count_value(std::string_view value) {
  // The digit check has to cover the whole value, because from_chars stops at the first foreign
  // character and only its error code is looked at below: "12x" would otherwise be read as 12.
  const bool digits_only =
      !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The length test lets "0" through while "007" is refused, which keeps one spelling for each
  // number.
  if (!digits_only || (value.size() > 1 && value[0] == '0')) {
    return read_error("track value " + excerpt(value) +
                      " of query_count is not a decimal number without sign or leading zeros");
  }
  uint64_t number = 0;
  const std::errc ec = std::from_chars(value.data(), value.data() + value.size(), number).ec;
  // Both tests are needed: when the digits overflow 64 bits, from_chars leaves number at 0, which
  // would pass the limit on its own.
  if (ec == std::errc::result_out_of_range || number > kMaxQueryCount) {
    return read_error("track query_count " + excerpt(value) + " is above the largest query_count, " +
                      std::to_string(kMaxQueryCount) + " (its 32-bit element counts would not fit)");
  }
  return static_cast<uint32_t>(number);
}

// ---- Solution --------------------------------------------------------------------

void put_u64(std::vector<unsigned char>& out, uint64_t value) {
  // Least significant byte first, whatever the host's byte order: 0x0102 is appended as 02 01 and
  // six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Inverse of put_u64. It starts at the highest byte and shifts down to the first; the caller must
// guarantee eight readable bytes.
uint64_t get_u64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// zlib counts in 32-bit units; larger buffers are handed over in pieces.
constexpr size_t kZlibPiece = size_t{1} << 30;

// Inflates one gzip member from `in` into at most `cap` bytes; stops with
// an error as soon as the output would pass `cap`.
gantry::Result<std::vector<unsigned char>, ReadError> gunzip_capped(const std::vector<unsigned char>& in,
                                                                    size_t cap) {
  // Zero-initialising leaves the allocator hooks null, which makes zlib use its default allocator.
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so zlib-wrapped or
  // raw deflate data is refused as invalid.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return read_error("solution does not decompress: the decompressor does not start");
  }
  // Declared only once inflateInit2 has succeeded; from here on each return path, the error ones
  // included, frees the decompressor's state through this destructor.
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  // The input was bounded by the text's length, so it fits in one piece.
  stream.next_in = const_cast<unsigned char*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());

  // The output starts at a guess and grows as needed up to one byte past
  // the cap: that byte tells a too-large stream from one of exactly `cap`
  // bytes.
  std::vector<unsigned char> out(std::min(cap + 1, std::max<size_t>(4096, 4 * in.size())));
  size_t produced = 0;
  for (;;) {
    // Here produced is at most cap, so a full buffer is smaller than cap + 1 and growing it adds
    // room. With a cap of 10000 and a small input the sizes run 4096, 8192, 10001.
    if (produced == out.size()) {
      const size_t grown = std::min(cap + 1, out.size() * 2);
      out.reserve(grown);  // exactly: resize alone may round the capacity up past the cap
      out.resize(grown);
    }
    // Set again in each round, since growing the vector may have moved its storage.
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    const int status = inflate(&stream, Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
    // Tested before the status, so that a stream which ends exactly on byte cap + 1 is refused as
    // well.
    if (produced > cap) {
      return read_error("solution decompresses to more than " + std::to_string(cap) + " bytes");
    }
    // zlib reports the end only after the gzip trailer's checksum and length have matched the
    // output.
    if (status == Z_STREAM_END) break;
    if (status == Z_OK) continue;
    if (status == Z_BUF_ERROR && stream.avail_out == 0) continue;  // the output is full: grow it
    // There was still room for output, so the lack of progress means the input ran out before the
    // end of the member.
    if (status == Z_BUF_ERROR) return read_error("solution does not decompress: the gzip stream is truncated");
    if (status == Z_NEED_DICT) return read_error("solution does not decompress: it needs a preset dictionary");
    if (status == Z_MEM_ERROR) return read_error("solution does not decompress: out of memory");
    return read_error(std::string("solution does not decompress: ") +
                      (stream.msg != nullptr ? stream.msg : "invalid gzip data"));
  }
  // inflate stops right behind the first member's trailer, so whatever is left in avail_in is
  // foreign to it; a second concatenated gzip member is refused here too.
  if (stream.avail_in != 0) {
    return read_error("solution has " + std::to_string(stream.avail_in) + " bytes after the end of its gzip stream");
  }
  out.resize(produced);
  return out;
}

std::vector<unsigned char> gzip(const std::vector<unsigned char>& in) {
  z_stream stream{};
  // Settings as gzip's own default: level 6, 32 KiB window.
  if (const int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                                      Z_DEFAULT_STRATEGY);
      status != Z_OK) {
    panic("write_solution: the gzip compressor does not start (zlib status " + std::to_string(status) + ")");
  }
  // deflateBound has to come after deflateInit2, because its answer depends on the stream's
  // window, memory and wrapper settings.
  std::vector<unsigned char> out(deflateBound(&stream, in.size()));
  size_t consumed = 0;
  size_t produced = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Offsets are kept in size_t and the zlib fields refilled in each round, so the totals may
    // exceed zlib's 32-bit counters. An input of 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB.
    const size_t in_left = in.size() - consumed;
    stream.next_in = const_cast<unsigned char*>(in.data() + consumed);
    stream.avail_in = static_cast<uInt>(std::min(in_left, kZlibPiece));
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(std::min(out.size() - produced, kZlibPiece));
    // deflate counts these fields down, so the amounts offered are saved to work out how much was
    // consumed and produced.
    const uInt in_given = stream.avail_in;
    const uInt out_given = stream.avail_out;
    // Z_FINISH is given only when all remaining input is in this piece. As in_left never grows,
    // later calls keep passing Z_FINISH, which zlib requires once finishing has begun.
    status = deflate(&stream, in_left <= kZlibPiece ? Z_FINISH : Z_NO_FLUSH);
    // The output holds deflateBound's worst case, so every call progresses.
    if (status != Z_OK && status != Z_STREAM_END) {
      panic("write_solution: gzip compression failed (zlib status " + std::to_string(status) + ")");
    }
    consumed += in_given - stream.avail_in;
    produced += out_given - stream.avail_out;
  }
  deflateEnd(&stream);
  out.resize(produced);
  return out;
}

// ---- SolutionData ------------------------------------------------------------------

constexpr std::string_view kIndexesField = "indexes";
constexpr std::string_view kSequenceExpectation = "a sequence";
constexpr std::string_view kIndexExpectation = "u64";

std::string too_many_indexes() {
  return "solution data holds more than " + std::to_string(kMaxQueryCount) + " indexes";
}

// One element of `indexes`: a non-negative integer.
gantry::Result<uint64_t, ReadError> index_value(const json& value) {
  // Must come before the next test: is_number_integer is also true for unsigned values, and one
  // above the int64_t maximum would turn negative in the signed branch.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    // Reached by JSON values built from a signed C++ integer, which keep the signed kind even when
    // they are not negative.
    if (number >= 0) return static_cast<uint64_t>(number);
    return read_error("invalid value: " + describe_json_kind(value) + ", expected " + std::string(kIndexExpectation));
  }
  // Fractional kinds end here whatever their value, so 1.0 is refused although it is whole.
  return invalid_type(value, kIndexExpectation);
}

// The JSON reader's own message for a syntax error, without its exception
// prefix and without the echo of the bytes it last read (any bytes at all).
std::string syntax_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    // Turns "[json.exception.parse_error.101] parse error at ..." into "parse error at ...".
    if (const size_t p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  if (const size_t p = what.find("; last read: '"); p != std::string_view::npos) what = what.substr(0, p);
  return std::string(what);
}

// Reads the text's events into a SolutionData. Refuses at the first event
// that breaks a rule, so nothing past it is read or kept.
class SolutionDataReader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) override { return scalar(json(v)); }
  bool string(json::string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(json::binary_t& v) override { return scalar(json(std::move(v))); }

  bool start_object(std::size_t /*elements*/) override {
    if (state_ == State::kTop) {
      state_ = State::kFields;
      return true;
    }
    // Only the kind of the value matters for the refusal message, so an empty object stands for
    // the one being opened and its contents are never read.
    return scalar(json::object());
  }

  bool start_array(std::size_t /*elements*/) override {
    if (state_ == State::kIndexesValue) {
      state_ = State::kIndexes;
      return true;
    }
    return scalar(json::array());
  }

  bool key(json::string_t& k) override {
    // The name is checked before the repeat, so an unknown second key is reported as unknown. A
    // second `indexes` is refused at its key, before its value is looked at.
    auto field = read_solution_data_field(json(std::move(k)));
    if (!field.ok()) return fail(field.error().message);
    if (seen_indexes_) return fail("duplicate field `indexes`");
    seen_indexes_ = true;
    state_ = State::kIndexesValue;
    return true;
  }

  // Only ever the close of `indexes` or of the object: every other array
  // or object is refused when it opens.
  bool end_array() override {
    // Back to kFields, where either another key, which key() will refuse, or the closing brace can
    // follow.
    state_ = State::kFields;
    return true;
  }

  bool end_object() override {
    // Catches the empty object {}, which reaches its close without any key event.
    if (!seen_indexes_) return fail("missing field `indexes`");
    state_ = State::kDone;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    // In kDone the object was already complete, so the syntax error can only come from text behind
    // it, as in {"indexes":[]} x.
    if (state_ == State::kDone) return fail("solution data has characters after its object");
    return fail("solution data is not valid JSON: " + syntax_message(ex.what()));
  }

  const std::optional<ReadError>& error() const { return error_; }
  SolutionData& data() { return data_; }

 private:
  enum class State { kTop, kFields, kIndexesValue, kIndexes, kDone };

  // Keeps the first error if called again, and returns false, which tells the JSON reader to stop;
  // handlers can therefore return its result directly.
  bool fail(std::string message) {
    if (!error_) error_ = ReadError{std::move(message)};
    return false;
  }

  // A value other than the object's opening, the opening of `indexes`, or
  // the closes.
  bool scalar(const json& value) {
    switch (state_) {
      case State::kTop: return fail(invalid_type(value, kSolutionDataExpectation).error.message);
      case State::kIndexesValue: return fail(invalid_type(value, kSequenceExpectation).error.message);
      case State::kIndexes: {
        auto index = index_value(value);
        if (!index.ok()) return fail(index.error().message);
        std::vector<uint64_t>& indexes = data_.indexes;
        // Checked before growing and appending, so the element one past the limit causes no
        // allocation. The same limit is applied up front in read_solution_data.
        if (indexes.size() == kMaxQueryCount) return fail(too_many_indexes());
        // Grown by doubling, but never past the most a solution holds.
        if (indexes.size() == indexes.capacity()) {
          indexes.reserve(std::min<size_t>(kMaxQueryCount, std::max<size_t>(16, 2 * indexes.capacity())));
        }
        indexes.push_back(index.value());
        return true;
      }
      default: return fail("solution data: unexpected value");  // the JSON reader allows none here
    }
  }

  // A good text moves through kTop, kFields, kIndexesValue, kIndexes, back to kFields, then kDone;
  // scalar() picks its message by this state.
  State state_ = State::kTop;
  bool seen_indexes_ = false;
  // May hold part of the indexes after a refusal, so error() has to be consulted before data() is
  // used.
  SolutionData data_;
  std::optional<ReadError> error_;
};

}  // namespace

// ---- Track ---------------------------------------------------------------------

gantry::Result<Track, ReadError> parse_track(std::string_view text) {
  if (text.empty()) return read_error("track is empty; expected query_count=N");
  std::optional<uint32_t> query_count;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // With no further comma the count is npos, which takes the rest of the text. A trailing comma
    // leaves start at the end of the text, so the last piece is empty and refused.
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (piece.empty()) return read_error("track has an empty pair in " + excerpt(text));
    // Only the first '=' splits: "query_count=5=6" gives the value "5=6", which query_count_value
    // then refuses.
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return read_error("track pair " + excerpt(piece) + " has no '='");
    const std::string_view key = piece.substr(0, equals);
    if (key != kQueryCountKey) {
      return read_error("track key " + excerpt(key) + " is unknown; the one key is query_count");
    }
    if (query_count) return read_error("track key query_count is given more than once");
    auto value = query_count_value(piece.substr(equals + 1));
    if (!value.ok()) return gantry::Err{value.error()};
    query_count = value.value();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The loop is left only after a pair has set query_count, so it holds a value here.
  return Track{*query_count};
}

gantry::Result<Track, ReadError> read_track(const json& value) {
  if (!value.is_string()) return invalid_type(value, kTrackExpectation);
  return parse_track(value.get_ref<const std::string&>());
}

std::string write_track(const Track& track) {
  return std::string(kQueryCountKey) + "=" + std::to_string(track.query_count);
}

// ---- Solution --------------------------------------------------------------------

gantry::Result<Solution, ReadError> parse_solution(std::string_view text) {
  if (text.size() > kMaxSolutionTextBytes) {
    return read_error("solution text is " + std::to_string(text.size()) + " bytes long, more than the " +
                      std::to_string(kMaxSolutionTextBytes) + " accepted");
  }
  // Four characters decode to three bytes; the extra 3 cover a partial last group and keep the
  // buffer non-empty. Ten characters give 2 * 3 + 3 = 9 bytes.
  std::vector<unsigned char> compressed(text.size() / 4 * 3 + 3);
  size_t compressed_size = 0;
  // No characters to ignore and no end pointer: the whole text must be
  // base64, padding and trailing bits included.
  if (sodium_base642bin(compressed.data(), compressed.size(), text.data(), text.size(), nullptr, &compressed_size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return read_error("solution is not valid base64 (standard alphabet, '=' padding)");
  }
  compressed.resize(compressed_size);
  // An empty text is valid base64 for zero bytes, so it gets past the decoder and is reported
  // here.
  if (compressed.empty()) return read_error("solution does not decompress: it is empty");

  auto binary = gunzip_capped(compressed, kMaxSolutionBinaryBytes);
  if (!binary.ok()) return gantry::Err{binary.error()};
  const std::vector<unsigned char>& bytes = binary.value();
  if (bytes.size() < 8) {
    return read_error("solution decompresses to " + std::to_string(bytes.size()) +
                      " bytes, too few for its 8-byte count");
  }
  const uint64_t count = get_u64(bytes.data());
  const size_t follow = bytes.size() - 8;
  // Checked before anything is allocated for the indexes.
  if (follow % 8 != 0 || count != follow / 8) {
    return read_error("solution counts " + std::to_string(count) + " indexes but " + std::to_string(follow) +
                      " bytes follow");
  }
  Solution solution;
  solution.indexes.resize(count);
  for (size_t i = 0; i < count; ++i) solution.indexes[i] = get_u64(bytes.data() + 8 + 8 * i);
  return solution;
}

gantry::Result<Solution, ReadError> read_solution(const json& value) {
  if (!value.is_string()) return invalid_type(value, kSolutionExpectation);
  return parse_solution(value.get_ref<const std::string&>());
}

std::string write_solution(const Solution& solution) {
  std::vector<unsigned char> binary;
  // Count and indexes take 8 bytes each, so three indexes make 32 bytes, the same layout
  // parse_solution checks.
  binary.reserve(8 + 8 * solution.indexes.size());
  put_u64(binary, solution.indexes.size());
  for (const uint64_t index : solution.indexes) put_u64(binary, index);
  const std::vector<unsigned char> compressed = gzip(binary);

  // The encoded length includes the terminating NUL, which the encoder writes into the buffer and
  // which must be cut off afterwards.
  std::string text(sodium_base64_ENCODED_LEN(compressed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), compressed.data(), compressed.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the encoder's closing NUL
  return text;
}

// ---- SolutionData ------------------------------------------------------------------

gantry::Result<SolutionDataField, ReadError> read_solution_data_field(const json& key) {
  if (!key.is_string()) return invalid_type(key, kSolutionDataKeyExpectation);
  const std::string& name = key.get_ref<const std::string&>();
  if (name == kIndexesField) return SolutionDataField::indexes;
  constexpr size_t kLongest = 40;
  const std::string shown = name.size() <= kLongest ? name : name.substr(0, kLongest) + "...";
  return read_error("unknown field `" + shown + "`, expected `indexes`");
}

gantry::Result<SolutionData, ReadError> parse_solution_data(std::string_view text) {
  if (text.size() > kMaxSolutionDataTextBytes) {
    return read_error("solution data text is " + std::to_string(text.size()) + " bytes long, more than the " +
                      std::to_string(kMaxSolutionDataTextBytes) + " accepted");
  }
  SolutionDataReader reader;
  // Success is judged by reader.error() alone: the reader's handlers record a message whenever
  // they stop the parse.
  read_json_events(text, &reader);
  if (reader.error()) return gantry::Err{*reader.error()};
  // data() returns a reference to the reader's member, so the explicit move is what avoids copying
  // the indexes.
  return std::move(reader.data());
}

gantry::Result<SolutionData, ReadError> read_solution_data(const json& value) {
  if (!value.is_object()) return invalid_type(value, kSolutionDataExpectation);
  // Stays empty until the field is met, which tells a missing `indexes` from one that is an empty
  // array.
  std::optional<SolutionData> data;
  for (const auto& [key, field_value] : value.items()) {
    auto field = read_solution_data_field(json(key));
    if (!field.ok()) return gantry::Err{field.error()};
    if (!field_value.is_array()) return invalid_type(field_value, kSequenceExpectation);
    // Checked before the reserve below, so an oversized array is refused without allocating for
    // it.
    if (field_value.size() > kMaxQueryCount) return read_error(too_many_indexes());
    data.emplace();
    data->indexes.reserve(field_value.size());
    for (const json& element : field_value) {
      auto index = index_value(element);
      if (!index.ok()) return gantry::Err{index.error()};
      data->indexes.push_back(index.value());
    }
  }
  if (!data) return read_error("missing field `indexes`");
  return std::move(*data);
}

std::string write_solution_data(const SolutionData& data) {
  // The inner pair starts with a string, so the JSON library builds an object from the braces, not
  // an array: indexes 1 and 2 give {"indexes":[1,2]}.
  return json{{std::string(kIndexesField), data.indexes}}.dump();
}

}  // namespace zor::vector_search
