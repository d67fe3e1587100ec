// The vector_search challenge: its records in memory.
//
// Challenge: one instance, shared with the host in this form. It owns its
// two device buffers (moved, never copied); a Challenge handed in through
// entry_point is borrowed and never released by the plug-in.
//
// Track: the generation parameters; generation reads query_count only.
// Solution: for every query, the number of the database vector chosen.
// SolutionData: the same choice as a record with named fields (its JSON
// form is {"indexes": [...]}).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gantry/src/driver/safe/layout.h"

namespace zor::vector_search {

inline constexpr uint32_t kDimensionCount = 250;
inline constexpr uint32_t kDatabaseVectorsPerQuery = 100;
// The largest query_count whose element counts (250 x 100 x query_count)
// fit in 32 bits; larger tracks are refused before any GPU work.
inline constexpr uint32_t kMaxQueryCount = 171798;

struct Track {
  uint32_t query_count = 0;
  bool operator==(const Track&) const = default;
};

struct Solution {
  std::vector<uint64_t> indexes;
  bool operator==(const Solution&) const = default;
};

struct SolutionData {
  std::vector<uint64_t> indexes;
  bool operator==(const SolutionData&) const = default;
};

struct Challenge {
  gantry::CudaSlice<float> database_vectors;  // dimension_count x database_count
  gantry::CudaSlice<float> query_vectors;     // query_count x dimension_count
  uint8_t seed[32];
  uint32_t query_count;
  uint32_t dimension_count;  // always 250
  uint32_t database_count;   // always 100 x query_count
};

static_assert(offsetof(Challenge, database_vectors) == 0);
static_assert(offsetof(Challenge, query_vectors) == 56);
static_assert(offsetof(Challenge, seed) == 112);
static_assert(offsetof(Challenge, query_count) == 144);
static_assert(offsetof(Challenge, dimension_count) == 148);
static_assert(offsetof(Challenge, database_count) == 152);
static_assert(sizeof(Challenge) == 160);

}  // namespace zor::vector_search
