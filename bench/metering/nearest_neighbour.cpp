// Workload: brute-force nearest-neighbour search (squared Euclidean
// distance, 32-bit floats, 250 dimensions): SIZE queries against 100 * SIZE
// vectors. Almost all of its time is in one call-free counted loop.
#include <cstddef>
#include <vector>

#include "harness.h"

namespace {

constexpr size_t kDimensions = 250;

std::vector<float> random_floats(size_t count, uint64_t seed) {
  BenchRandom random(seed);
  std::vector<float> values(count);
  for (float& value : values) value = static_cast<float>(random.next() >> 8) * (1.0f / 16777216.0f);
  return values;
}

// Leaves out the square root, since only the order of distances matters to the search.
float squared_distance(const float* a, const float* b, size_t dimensions) {
  float sum = 0.0f;
  for (size_t i = 0; i < dimensions; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

size_t nearest(const float* query, const std::vector<float>& database, size_t vectors,
               size_t dimensions) {
  size_t best = 0;
  // Vector 0 sets the first best distance, so the loop starts at 1 and the database must hold at
  // least one vector. On equal distances the lower index stays.
  float best_distance = squared_distance(query, database.data(), dimensions);
  for (size_t v = 1; v < vectors; ++v) {
    const float distance = squared_distance(query, database.data() + v * dimensions, dimensions);
    if (distance < best_distance) {
      best_distance = distance;
      best = v;
    }
  }
  return best;
}

}  // namespace

extern "C" uint64_t run_workload(uint64_t size) {
  const size_t queries = size, vectors = 100 * size;
  // The two seeds must differ: with the same seed, query q would repeat database vector q and find
  // it at distance 0. A size of 1 makes 100 vectors, or 25000 floats, here and 250 floats for the
  // query.
  const std::vector<float> database = random_floats(vectors * kDimensions, 1);
  const std::vector<float> query_data = random_floats(queries * kDimensions, 2);
  uint64_t checksum = 0;
  for (size_t q = 0; q < queries; ++q) {
    checksum = checksum * 31 + nearest(query_data.data() + q * kDimensions, database, vectors,
                                       kDimensions);
  }
  return checksum;
}
