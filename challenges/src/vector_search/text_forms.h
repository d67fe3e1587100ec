// Text forms of Track, Solution and SolutionData: readers and writers.
//
// Track:        "query_count=N" (pairs key=value joined by commas).
// Solution:     standard padded base64 of gzip of the binary form, a
//               little-endian u64 count followed by the little-endian u64
//               indexes.
// SolutionData: a JSON object {"indexes": [u64, ...]}.
//
// Every reader takes either the raw text (parse_*) or a value of a
// structured representation (read_*, a JSON value): a value of the wrong
// kind gives "invalid type: <kind>, expected <expectation>" with the
// reader's expectation text below. Readers bound what they decode: no
// input makes them allocate more than the largest valid solution needs.
// What every writer produces its reader accepts and gives back unchanged.
//
// Track rules. The text is split at every ','; each piece must be
// key=value, split at its first '='. The one key is `query_count`; its
// value is a decimal number without sign, leading zeros or whitespace
// ("0" itself is allowed), at most kMaxQueryCount: larger tracks' 32-bit
// element counts would not fit. An empty text, an empty piece, a piece
// without '=', an unknown key, a repeated key and a missing query_count
// are each an error naming what is wrong. So an accepted text is exactly
// what write_track writes for the track it gives.
//
// Solution rules. The text is at most kMaxSolutionTextBytes long; it is
// base64 of the standard alphabet with '=' padding and zero trailing bits,
// nothing else (no whitespace, no line breaks). The decoded bytes are one
// gzip member and nothing after it; it decompresses to at most
// kMaxSolutionBinaryBytes, which is 8 bytes of count and kMaxQueryCount
// indexes; the count equals the number of 8-byte indexes that follow,
// exactly. Decompression stops as soon as the output passes the bound, and
// the count is checked against the bytes that follow before the indexes are
// allocated. write_solution writes any Solution; the reader accepts it when
// it has at most kMaxQueryCount indexes. The writer is deterministic, so
// writing what was read and reading that again is stable.
//
// SolutionData rules (after serde's rules for a record). The JSON value
// must be an object; its one field `indexes` is an array of unsigned 64-bit
// integers (negative or fractional numbers are refused), at most
// kMaxQueryCount of them. A missing field is "missing field `indexes`", a
// repeated one "duplicate field `indexes`" (parse_solution_data sees
// repeats in the text; a JSON value holds each key once), and an unknown
// one "unknown field `<key>`, expected `indexes`": unknown fields are
// refused, not ignored, so a misspelt field is never silently dropped.
// Each key is read by read_solution_data_field, whose expectation is
// "field identifier": JSON keys are always strings, so a key of the wrong
// kind cannot come from a JSON object; the key reader refuses any other
// kind of value offered to it as a key with that expectation.
// parse_solution_data reads the text as a stream of events (no document is
// built) and refuses text longer than kMaxSolutionDataTextBytes.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "challenges/src/vector_search/challenge.h"
#include "support/result.h"

namespace zor::vector_search {

inline constexpr std::string_view kTrackExpectation = "a string of the form 'key=value,key=value'";
inline constexpr std::string_view kSolutionExpectation =
    "a base64 encoded, compressed, bincode serialized Solution";
inline constexpr std::string_view kSolutionDataExpectation = "struct SolutionData";
inline constexpr std::string_view kSolutionDataKeyExpectation = "field identifier";

// The binary form of the largest valid solution: count and indexes.
inline constexpr size_t kMaxSolutionBinaryBytes = 8 + 8 * size_t{kMaxQueryCount};
// The longest Solution text read: base64 of three times the largest binary
// form (gzip adds a few bytes per 16 KiB at worst, plus its header).
inline constexpr size_t kMaxSolutionTextBytes = 4 * kMaxSolutionBinaryBytes;
// The longest SolutionData text read: every index at its longest (20
// digits and a comma) with 43 bytes of whitespace each, and 64 KiB more.
inline constexpr size_t kMaxSolutionDataTextBytes = 64 * size_t{kMaxQueryCount} + 65536;

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

gantry::Result<Track, ReadError> parse_track(std::string_view text);
gantry::Result<Track, ReadError> read_track(const nlohmann::json& value);
std::string write_track(const Track& track);

gantry::Result<Solution, ReadError> parse_solution(std::string_view text);
gantry::Result<Solution, ReadError> read_solution(const nlohmann::json& value);
std::string write_solution(const Solution& solution);

// `text` is JSON text holding the object.
gantry::Result<SolutionData, ReadError> parse_solution_data(std::string_view text);
gantry::Result<SolutionData, ReadError> read_solution_data(const nlohmann::json& value);
std::string write_solution_data(const SolutionData& data);

// The fields of SolutionData, as its key reader names them.
enum class SolutionDataField { indexes };
// Which field `key` names: a string naming a field, else an error (unknown
// field, or a key of the wrong kind against "field identifier").
gantry::Result<SolutionDataField, ReadError> read_solution_data_field(const nlohmann::json& key);

inline Solution to_solution(SolutionData data) { return Solution{std::move(data.indexes)}; }
inline SolutionData to_solution_data(Solution solution) { return SolutionData{std::move(solution.indexes)}; }

}  // namespace zor::vector_search
