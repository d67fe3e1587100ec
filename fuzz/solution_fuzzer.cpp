// Fuzzes the Solution text reader, layer by layer.
//
// The first byte of an input picks what the rest is (its value modulo 3),
// so that mutations reach every layer of the text form:
//   0: the Solution text itself;
//   1: the compressed bytes, which the harness encodes as base64;
//   2: the binary form, which the harness compresses with gzip and
//      encodes as base64.
// The harness checks:
//   - in mode 2, the text is accepted exactly when the binary form is
//     well formed (an 8-byte little-endian count, then exactly that many
//     8-byte indexes, at most the largest solution), with those indexes;
//   - an accepted text reads back from the writer's text as the same
//     solution, and writing that again gives the same text (the writer is
//     deterministic, so the form is stable after one round);
//   - a refused text gets a message, and the same one when the text is
//     offered as a JSON string.
// No input may make the reader allocate past its bound: scripts/fuzz runs
// this harness with a tight malloc limit.
#include <sodium.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "challenges/src/vector_search/text_forms.h"

namespace {

namespace vs = zor::vector_search;

[[noreturn]] void fail(const char* what, int mode, size_t size) {
  std::fprintf(stderr, "solution_fuzzer: %s (mode %d, input of %zu bytes)\n", what, mode, size);
  std::abort();
}

std::string base64(const uint8_t* bytes, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the closing NUL
  return text;
}

std::vector<uint8_t> gzip(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> out(compressBound(size) + 32);
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 1, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  stream.next_in = const_cast<uint8_t*>(bytes);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The indexes of a well-formed binary form, read independently.
std::optional<std::vector<uint64_t>> reference(const uint8_t* bytes, size_t size) {
  if (size < 8 || (size - 8) % 8 != 0 || size > vs::kMaxSolutionBinaryBytes) return std::nullopt;
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
    return v;
  };
  if (u64(0) != (size - 8) / 8) return std::nullopt;
  std::vector<uint64_t> indexes;
  for (size_t at = 8; at < size; at += 8) indexes.push_back(u64(at));
  return indexes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;

  std::string text;
  std::optional<std::vector<uint64_t>> expected;
  if (mode == 0) {
    text.assign(reinterpret_cast<const char*>(rest), rest_size);
  } else if (mode == 1) {
    text = base64(rest, rest_size);
  } else {
    const std::vector<uint8_t> compressed = gzip(rest, rest_size);
    text = base64(compressed.data(), compressed.size());
    expected = reference(rest, rest_size);
  }

  const auto solution = vs::parse_solution(text);
  if (mode == 2) {
    if (solution.ok() != expected.has_value()) {
      fail(solution.ok() ? "accepted a malformed binary form" : "refused a well-formed binary form", mode, size);
    }
    if (solution.ok() && solution.value().indexes != *expected) fail("read other indexes", mode, size);
  }

  if (solution.ok()) {
    const std::string written = vs::write_solution(solution.value());
    const auto again = vs::parse_solution(written);
    if (!again.ok()) fail("the writer's text does not read back", mode, size);
    if (!(again.value() == solution.value())) fail("the writer's text reads back as another solution", mode, size);
    if (vs::write_solution(again.value()) != written) fail("writing the solution read back gives another text", mode, size);
    return 0;
  }
  if (solution.error().message.empty()) fail("refused without a message", mode, size);
  const auto from_json = vs::read_solution(nlohmann::json(text));
  if (from_json.ok() || !(from_json.error() == solution.error())) fail("the JSON string reads differently", mode, size);
  return 0;
}
