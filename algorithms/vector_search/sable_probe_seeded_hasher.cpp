/*
 * Builds each key with shifts rather than by copying memory, so the result doesn't depend on the
 * host's byte order.
 */
#include "algorithms/vector_search/sable_probe.h"

namespace zor::algorithms {

std::array<uint64_t, 4> seeded_hasher(const std::array<uint8_t, 32>& seed) {
  std::array<uint64_t, 4> keys{};
  for (size_t i = 0; i < 4; ++i) {
    uint64_t word = 0;
    // The first byte read ends up highest: 01 then seven zero bytes gives 0x0100000000000000.
    for (size_t b = 0; b < 8; ++b) word = (word << 8) | seed[8 * i + b];
    keys[i] = word ^ kHasherPiWords[i];
  }
  return keys;
}

std::array<uint8_t, 32> seeded_hasher_bytes(const std::array<uint8_t, 32>& seed) {
  const std::array<uint64_t, 4> keys = seeded_hasher(seed);
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(keys[i] >> (8 * b));
  }
  return out;
}

}  // namespace zor::algorithms
