/*
 * Converts seeds between text and bytes and derives new ones by hashing. Blake2b256 wraps
 * libsodium's streaming hash and expects its calls in order: construction, any number of updates,
 * then one finish, after which the state is spent.
 */
#include "host/src/seeds.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

namespace zor::host {

namespace {

// Gives -1 for a character that is no hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The header holds the hash state as raw aligned bytes, so it does not need sodium.h; this check
// is what lets the casts below fit.
static_assert(sizeof(crypto_generichash_state) <= sizeof(Blake2b256{}) &&
              alignof(crypto_generichash_state) <= 64);

Blake2b256::Blake2b256() {
  // Without sodium_init the library still hashes correctly, but picks
  // its fastest implementation only once initialised.
  (void)sodium_init();
  // A null key of length 0 selects unkeyed hashing. The 32 must match the digest length passed in
  // finish.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 32);
}

void Blake2b256::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes.data(), bytes.size());
}

Digest Blake2b256::finish() {
  Digest out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

gantry::Result<SeedBytes, std::string> parse_seed_hex(std::string_view what, std::string_view text) {
  if (text.size() != 64) {
    return gantry::Err{fmt::format("invalid value \"{}\" for {}: expected 64 hexadecimal digits (32 bytes), got {} "
                                   "characters",
                                   text, what, text.size())};
  }
  SeedBytes seed{};
  for (size_t i = 0; i < 32; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad character of the pair, counted from 1.
      size_t at = high < 0 ? 2 * i : 2 * i + 1;
      return gantry::Err{fmt::format("invalid value \"{}\" for {}: character {} ('{}') is not a hexadecimal digit",
                                     text, what, at + 1, text[at])};
    }
    // For example, "1f" gives 1 * 16 + 15 = 31.
    seed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return seed;
}

SeedBytes seed_for_nonce(const SeedBytes& base, uint64_t nonce) {
  uint8_t le[8];
  // Shifting gives the same bytes on any host: nonce 258 becomes 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(nonce >> (8 * i));
  Blake2b256 h;
  h.update(base);
  h.update(le);
  return h.finish();
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace zor::host
