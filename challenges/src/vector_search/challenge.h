// Challenge: one vector_search instance, shared with the host in this form.
//
// Owns its two device buffers (moved, never copied). A Challenge handed in
// through entry_point is borrowed and never released by the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gantry/src/driver/safe/layout.h"

namespace zor::vector_search {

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
