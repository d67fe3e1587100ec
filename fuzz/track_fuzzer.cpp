// Fuzzes the Track text reader.
//
// Every input is offered as the text of a Track. The harness checks:
//   - it is accepted exactly when an independent reading of the rules
//     accepts it (the one pair query_count=N, N a decimal number without
//     sign or leading zeros, at most 171798), with the same query_count;
//   - an accepted text is exactly what the writer writes for the track
//     read, and the writer's text reads back as the same track;
//   - a refused text gets a message, and the same one when the text is
//     offered as a JSON string.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "challenges/src/vector_search/text_forms.h"

namespace {

namespace vs = zor::vector_search;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "track_fuzzer: %s (input of %zu bytes)\n", what, text.size());
  std::abort();
}

// The rules, read independently of the reader's code.
std::optional<uint32_t> reference(std::string_view text) {
  constexpr std::string_view kPrefix = "query_count=";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > vs::kMaxQueryCount) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto track = vs::parse_track(text);
  const std::optional<uint32_t> expected = reference(text);
  if (track.ok() != expected.has_value()) fail(track.ok() ? "accepted a text the rules refuse" : "refused a valid text", text);

  if (track.ok()) {
    if (track.value().query_count != *expected) fail("read another query_count", text);
    const std::string written = vs::write_track(track.value());
    if (written != text) fail("an accepted text differs from the writer's text of its track", text);
    const auto again = vs::parse_track(written);
    if (!again.ok() || !(again.value() == track.value())) fail("the writer's text does not read back", text);
    return 0;
  }
  if (track.error().message.empty()) fail("refused without a message", text);
  const auto from_json = vs::read_track(nlohmann::json(std::string(text)));
  if (from_json.ok() || !(from_json.error() == track.error())) fail("the JSON string reads differently", text);
  return 0;
}
