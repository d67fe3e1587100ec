/*
 * Checks the key derivation from three sides: a zero seed, where the xor leaves the constants
 * bare; single changed bytes, which pin the byte order and show that the other keys stay put; and
 * pseudo-random seeds, where the keys are inverted and the byte form is recomputed by another
 * route. The generator's seed is fixed, so a failure repeats.
 */
#include "algorithms/vector_search/sable_probe.h"

#include <gtest/gtest.h>

#include <random>

namespace zor::algorithms {
namespace {

using Seed = std::array<uint8_t, 32>;

TEST(SeededHasher, ZeroSeedGivesThePiWords) {
  const Seed zero{};
  const std::array<uint64_t, 4> keys = seeded_hasher(zero);
  EXPECT_EQ(keys[0], 0x452821E638D01377ULL);
  EXPECT_EQ(keys[1], 0xBE5466CF34E90C6CULL);
  EXPECT_EQ(keys[2], 0xC0AC29B7C97C50DDULL);
  EXPECT_EQ(keys[3], 0x3F84D5B5B5470917ULL);
  const std::array<uint8_t, 32> bytes = seeded_hasher_bytes(zero);
  EXPECT_EQ(bytes[0], 0x77) << "key 0 is stored little-endian, its low byte first";
  EXPECT_EQ(bytes[7], 0x45);
  EXPECT_EQ(bytes[8], 0x6C);
  EXPECT_EQ(bytes[31], 0x3F);
}

TEST(SeededHasher, SeedBytesAreReadBigEndian) {
  struct Case {
    size_t byte;
    uint8_t value;
    size_t key;
    uint64_t expected;
  };
  // Byte 0 is the top of key 0, so 0x45 ^ 0x01 = 0x44; byte 7 is its bottom, 0x77 ^ 0x01 = 0x76.
  // Byte 8 starts key 1 (0xBE ^ 0xFF = 0x41) and byte 31 ends key 3 (0x17 ^ 0x17 = 0).
  for (const Case& c : {Case{0, 0x01, 0, 0x442821E638D01377ULL}, Case{7, 0x01, 0, 0x452821E638D01376ULL},
                        Case{8, 0xFF, 1, 0x415466CF34E90C6CULL}, Case{31, 0x17, 3, 0x3F84D5B5B5470900ULL}}) {
    Seed seed{};
    seed[c.byte] = c.value;
    const std::array<uint64_t, 4> keys = seeded_hasher(seed);
    EXPECT_EQ(keys[c.key], c.expected) << "seed byte " << c.byte << " = " << int{c.value};
    for (size_t k = 0; k < 4; ++k) {
      if (k != c.key) EXPECT_EQ(keys[k], kHasherPiWords[k]) << "seed byte " << c.byte << " changed key " << k;
    }
  }
}

// Undoing the exclusive-or and writing each key big-endian gives back the seed.
TEST(SeededHasher, KeysRoundTripToTheSeed) {
  const uint32_t seed_value = 20261220;
  std::mt19937 rng(seed_value);
  for (int round = 0; round < 16; ++round) {
    Seed seed;
    for (uint8_t& b : seed) b = static_cast<uint8_t>(rng());
    const std::array<uint64_t, 4> keys = seeded_hasher(seed);
    Seed back{};
    for (size_t i = 0; i < 4; ++i) {
      const uint64_t word = keys[i] ^ kHasherPiWords[i];
      for (size_t b = 0; b < 8; ++b) back[8 * i + b] = static_cast<uint8_t>(word >> (56 - 8 * b));
    }
    EXPECT_EQ(back, seed) << "rng seed " << seed_value << ", round " << round;
    // The byte form is each 8-byte group, read little-endian, xor the
    // byte-reversed pi word, written back byte-reversed.
    const std::array<uint8_t, 32> bytes = seeded_hasher_bytes(seed);
    for (size_t i = 0; i < 4; ++i) {
      uint64_t group = 0;
      for (size_t b = 0; b < 8; ++b) group |= uint64_t{seed[8 * i + b]} << (8 * b);
      // Xor works byte by byte, so with the group's bytes reversed the constant must be reversed
      // too. The top byte of mixed is then the key's low byte, which the byte form stores first.
      const uint64_t mixed = group ^ __builtin_bswap64(kHasherPiWords[i]);
      for (size_t b = 0; b < 8; ++b) {
        EXPECT_EQ(bytes[8 * i + b], static_cast<uint8_t>(mixed >> (56 - 8 * b)))
            << "rng seed " << seed_value << ", round " << round << ", byte " << 8 * i + b;
      }
    }
  }
}

}  // namespace
}  // namespace zor::algorithms
