// Workload: Lloyd's k-means over SIZE points of 8 dimensions (32-bit
// floats) with 16 centres, 10 rounds: the nearest-centre search keeps the
// best distance with a short if, which unmetered code does without a branch.
#include <vector>

#include "harness.h"

namespace {

constexpr int kDimensions = 8;
constexpr int kCentres = 16;
constexpr int kRounds = 10;

// Compares squared distances, which order the centres as true distances would. The strict
// comparison keeps the lowest index on a tie.
int nearest_centre(const float* point, const float* centres) {
  int best = 0;
  float best_distance = 3.4e38f;
  for (int c = 0; c < kCentres; ++c) {
    float distance = 0.0f;
    for (int d = 0; d < kDimensions; ++d) {
      const float delta = point[d] - centres[c * kDimensions + d];
      distance += delta * delta;
    }
    if (distance < best_distance) {
      best_distance = distance;
      best = c;
    }
  }
  return best;
}

}  // namespace

extern "C" uint64_t run_workload(uint64_t size) {
  BenchRandom random(4);
  std::vector<float> points(size * kDimensions);
  // Dropping 8 bits leaves 24, which a float holds exactly; scaling by 2^-24 gives values in [0,
  // 1). For example, 0x80000000 becomes 8388608, then 0.5.
  for (float& value : points) value = static_cast<float>(random.next() >> 8) * (1.0f / 16777216.0f);
  std::vector<float> centres(points.begin(), points.begin() + kCentres * kDimensions);
  std::vector<int> assignment(size);
  for (int round = 0; round < kRounds; ++round) {
    for (uint64_t p = 0; p < size; ++p) {
      assignment[p] = nearest_centre(&points[p * kDimensions], centres.data());
    }
    // Sums start afresh each round and are filled only after every point is assigned, so one
    // round's assignments all use the same centres.
    std::vector<float> sums(kCentres * kDimensions, 0.0f);
    std::vector<uint32_t> counts(kCentres, 0);
    for (uint64_t p = 0; p < size; ++p) {
      const int c = assignment[p];
      ++counts[c];
      for (int d = 0; d < kDimensions; ++d) sums[c * kDimensions + d] += points[p * kDimensions + d];
    }
    for (int c = 0; c < kCentres; ++c) {
      // A centre without points stays where it is; dividing here would give 0/0, a NaN that never
      // wins a comparison.
      if (counts[c] == 0) continue;
      for (int d = 0; d < kDimensions; ++d) {
        centres[c * kDimensions + d] = sums[c * kDimensions + d] / static_cast<float>(counts[c]);
      }
    }
  }
  uint64_t checksum = 0;
  // Multiplying by 31 makes order count: assignments 1, 2 give 33, but 2, 1 give 63.
  for (uint64_t p = 0; p < size; ++p) checksum = checksum * 31 + static_cast<uint64_t>(assignment[p]);
  return checksum;
}
