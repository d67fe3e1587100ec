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
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/result.h"

namespace zor::vector_search {

inline constexpr std::string_view kTrackExpectation = "a string of the form 'key=value,key=value'";
inline constexpr std::string_view kSolutionExpectation =
    "a base64 encoded, compressed, bincode serialized Solution";
inline constexpr std::string_view kSolutionDataExpectation = "struct SolutionData";
inline constexpr std::string_view kSolutionDataKeyExpectation = "field identifier";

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

inline Solution to_solution(SolutionData data) { return Solution{std::move(data.indexes)}; }
inline SolutionData to_solution_data(Solution solution) { return SolutionData{std::move(solution.indexes)}; }

}  // namespace zor::vector_search
