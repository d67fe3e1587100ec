// Seeds of challenge instances, as the command line gives them.
//
// A seed is 32 bytes. On the command line it is 64 hexadecimal digits
// (either case), byte 0 first. A nonce K names a seed derived from a base
// seed: BLAKE2b-256 of the 32 base bytes followed by K as a little-endian
// 64-bit number, so one base seed gives a family of unrelated seeds that
// anyone can recompute. Also the BLAKE2b-256 content hash of instances.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace zor::host {

using SeedBytes = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 32>;

// Parses 64 hexadecimal digits. The error names the option (`what`) and
// says what is wrong with the text.
gantry::Result<SeedBytes, std::string> parse_seed_hex(std::string_view what, std::string_view text);

// BLAKE2b-256(base || little-endian u64 nonce).
SeedBytes seed_for_nonce(const SeedBytes& base, uint64_t nonce);

// Lower-case hexadecimal, byte 0 first.
std::string to_hex(std::span<const uint8_t> bytes);

// BLAKE2b-256 over the concatenation of `parts`, without copying them.
class Blake2b256 {
 public:
  Blake2b256();
  void update(std::span<const uint8_t> bytes);
  Digest finish();

 private:
  alignas(64) unsigned char state_[384];
};

}  // namespace zor::host
