// Workload: std::sort of SIZE pseudo-random 32-bit integers (comparisons,
// swaps and the introsort's recursion, all inlined library code).
#include <algorithm>
#include <vector>

#include "harness.h"

extern "C" uint64_t run_workload(uint64_t size) {
  BenchRandom random(1);
  std::vector<uint32_t> values(size);
  for (uint32_t& value : values) value = random.next();
  std::sort(values.begin(), values.end());
  uint64_t checksum = 0;
  for (uint64_t i = 0; i < size; i += 1 + size / 1024) checksum = checksum * 31 + values[i];
  return checksum;
}
