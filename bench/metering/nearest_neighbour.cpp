// Reference workload of the metering benchmark: brute-force nearest
// neighbour search (squared Euclidean distance, 32-bit floats) over
// deterministic pseudo-random data. The same source is built unmetered,
// metered and with the compiler's own coverage instrumentations.
//
// Usage: nearest_neighbour QUERIES VECTORS DIMENSIONS
// Prints a checksum of the answers and, in a metered build, the fuel the
// search consumed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Present only when the metering runtime is linked in.
extern "C" __attribute__((weak)) int64_t __fuel_remaining;
extern "C" __attribute__((weak)) uint64_t __runtime_signature;

namespace {

std::vector<float> random_floats(size_t count, uint32_t seed) {
  std::vector<float> values(count);
  uint32_t state = seed;
  for (float& value : values) {
    state = state * 1664525u + 1013904223u;  // LCG: the same data on every run
    value = static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
  }
  return values;
}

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

// Kept out of line so that its exit commits everything it charged before
// main reads the fuel.
__attribute__((noinline)) uint64_t search(size_t queries, size_t vectors, size_t dimensions) {
  const std::vector<float> database = random_floats(vectors * dimensions, 1);
  const std::vector<float> query_data = random_floats(queries * dimensions, 2);
  uint64_t checksum = 0;
  for (size_t q = 0; q < queries; ++q) {
    checksum = checksum * 31 + nearest(query_data.data() + q * dimensions, database, vectors,
                                       dimensions);
  }
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s QUERIES VECTORS DIMENSIONS\n", argv[0]);
    return 2;
  }
  const size_t queries = std::strtoull(argv[1], nullptr, 10);
  const size_t vectors = std::strtoull(argv[2], nullptr, 10);
  const size_t dimensions = std::strtoull(argv[3], nullptr, 10);
  if (queries == 0 || vectors == 0 || dimensions == 0) {
    std::fprintf(stderr, "QUERIES, VECTORS and DIMENSIONS must be positive\n");
    return 2;
  }
  const int64_t budget = int64_t{1} << 62;
  if (&__fuel_remaining != nullptr) __fuel_remaining = budget;
  const uint64_t checksum = search(queries, vectors, dimensions);
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
  if (&__fuel_remaining != nullptr) {
    std::printf("fuel %lld\nsignature %llu\n", static_cast<long long>(budget - __fuel_remaining),
                static_cast<unsigned long long>(__runtime_signature));
  }
  return 0;
}
