// Workload: std::unordered_map<uint64_t, uint64_t>: SIZE inserts of
// pseudo-random keys, then 2 * SIZE lookups of which about half hit
// (hashing, bucket chains, node allocation and rehashing).
#include <unordered_map>

#include "harness.h"

extern "C" uint64_t run_workload(uint64_t size) {
  BenchRandom random(2);
  std::unordered_map<uint64_t, uint64_t> map;
  for (uint64_t i = 0; i < size; ++i) {
    const uint64_t key = random.next() % (2 * size);
    map[key] += i;
  }
  BenchRandom probe(2);
  uint64_t checksum = map.size();
  for (uint64_t i = 0; i < 2 * size; ++i) {
    const uint64_t key = i % 2 == 0 ? probe.next() % (2 * size) : (i * 0x9e3779b9ULL) % (2 * size);
    const auto found = map.find(key);
    if (found != map.end()) checksum += found->second ^ key;
  }
  return checksum;
}
