// Hyperparameters: the JSON object an algorithm receives, read from the
// host's hyperparameter text.
//
// The text must be exactly one JSON object, with only space, tab, line feed
// and carriage return around it. Its members become a HyperparameterMap:
// keys in ascending byte order, one entry per key, a repeated key keeping
// the value that came last. Objects and arrays nest at most
// kMaxNestingDepth levels deep, the outer object being the first. Text that
// breaks any rule gives a ParseError with the line (from 1) and column (bytes
// of that line consumed when the error was detected, 0 at a line's start)
// where it was found. Malformed UTF-8 is malformed text. A well-formed value
// of another kind at the top level is named in an "invalid type" error,
// reported at its first byte; text that is no JSON value gets the reader's
// own syntax error.
//
// Pure functions of their input; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zor {

// std::string orders its keys by unsigned byte value, as the host expects.
using HyperparameterMap = std::map<std::string, nlohmann::json>;

inline constexpr int kMaxNestingDepth = 127;

struct ParseError {
  std::string message;
  uint64_t line;
  uint64_t column;
};

// Reads `text` into a map, or says where and why it is not one JSON object.
gantry::Result<HyperparameterMap, ParseError> parse_hyperparameters(std::string_view text);

// How a JSON value is named in an "invalid type: <kind>, expected ..."
// error: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x" (debug-quoted), sequence, map. Shared by every JSON reader.
std::string describe_json_kind(const nlohmann::json& value);

// The error's debug form: Error("<message>", line: L, column: C).
std::string debug_form(const ParseError& error);

}  // namespace zor
