// The exact nearest-neighbour baseline of an instance, on the host CPU.
//
// For every query: the smallest distance to any database vector, with the
// scoring kernel's arithmetic (32-bit floats; the distance is the square
// root of the sum of squared component differences, added in component
// order). The baseline average adds those minima in query order and
// divides by the query count as a float, exactly as a score is formed, so
// a solution that picks a nearest vector for every query scores exactly
// the baseline. Recall@1 is the share of queries whose chosen vector is at
// the nearest distance (ties count).
//
// The work is split over threads by query; each query's minimum is
// computed by one thread in database order, so the result does not depend
// on the number of threads. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zor::host {

// Vectors stored one after another: vector i is data[i * dims ...].
struct VectorSet {
  std::span<const float> data;
  uint32_t count = 0;
  uint32_t dims = 0;
  const float* vector(uint32_t i) const { return data.data() + static_cast<size_t>(i) * dims; }
};

// The scoring kernel's distance between two vectors of `dims` floats.
float vector_distance(const float* a, const float* b, uint32_t dims);

struct Baseline {
  // Per query: the nearest distance and the first database vector at it.
  std::vector<float> nearest_distance;
  std::vector<uint64_t> nearest_index;
  // The nearest distances added in query order, / query count as a float.
  float average_distance = 0.0f;
};

// `threads` 0: one per processor. An empty database gives +infinity for
// every query.
Baseline exact_nearest(const VectorSet& queries, const VectorSet& database, unsigned threads = 0);

// Share of queries i whose `chosen[i]` is at the nearest distance, or none
// when the choice is not a valid solution (wrong count, an index outside
// the database). 0 queries: none.
std::optional<double> recall_at_1(const VectorSet& queries, const VectorSet& database, const Baseline& baseline,
                                  std::span<const uint64_t> chosen);

}  // namespace zor::host
