// How zor shows texts that come from outside — paths, plug-in output,
// error texts, file contents — which are bytes and need not be UTF-8.
//
// zor carries them as bytes until it shows them. For people (the readable
// report, messages on standard error) each invalid UTF-8 sequence becomes
// U+FFFD. For programs (every JSON object zor prints) the form is lossless:
// a string member "K" holds the text with invalid sequences replaced, and
// when its bytes were not valid UTF-8 a member "K_base64" beside it holds
// the exact bytes in standard padded base64. For a member "K" whose value
// is an array, "K_base64" is an array of the same length, with the base64
// of each invalid element and null for the others. Object keys are shown
// with replacement only (zor makes no keys from outside bytes).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zor::host {

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string shown(std::string_view bytes);

// True when `bytes` are valid UTF-8.
bool is_utf8(std::string_view bytes);

// Standard padded base64 of `bytes`.
std::string base64(std::string_view bytes);

// `value` with every string made valid UTF-8 and the exact bytes of each
// invalid one in a "_base64" member beside it, as described above. The
// result can always be dumped.
nlohmann::ordered_json with_exact_bytes(const nlohmann::ordered_json& value);

// value.dump(indent) that never throws (with_exact_bytes first, and
// replacement as a last resort).
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace zor::host
