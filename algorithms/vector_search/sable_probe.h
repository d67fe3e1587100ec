// sable_probe: the retired vector_search algorithm.
//
// It keeps the algorithm interface (plugin/src/algorithm.h) but refuses
// every challenge with the error "This algorithm is no longer compatible."
// and issues no GPU work; its help text is fixed. The file also holds
// seeded_hasher, a general function of the algorithm library that nothing
// in the plug-in calls.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zor::algorithms {

inline constexpr std::string_view kRetiredMessage = "This algorithm is no longer compatible.";
inline constexpr std::string_view kHelpText = "No help information available.\n";

// The four words that follow 243F6A8885A308D3, 13198A2E03707344,
// A4093822299F31D0 and 082EFA98EC4E6C89 in the hexadecimal expansion of the
// fraction of pi.
inline constexpr std::array<uint64_t, 4> kHasherPiWords = {
    0x452821E638D01377ULL, 0xBE5466CF34E90C6CULL, 0xC0AC29B7C97C50DDULL, 0x3F84D5B5B5470917ULL};

// The four 64-bit keys of a keyed hasher, derived from a 32-byte seed:
// key i is seed bytes 8i..8i+7 read big-endian, xor kHasherPiWords[i].
std::array<uint64_t, 4> seeded_hasher(const std::array<uint8_t, 32>& seed);

// The same keys as 32 bytes, each key little-endian, key 0 first.
std::array<uint8_t, 32> seeded_hasher_bytes(const std::array<uint8_t, 32>& seed);

}  // namespace zor::algorithms
