// Seeds on the command line, nonce seeds and the content hash, against
// BLAKE2b-256 values computed with another implementation (Python's
// hashlib.blake2b, digest_size=32).
#include "host/src/seeds.h"

#include <gtest/gtest.h>

namespace zor::host {
namespace {

// Byte i holds i, so a reversed, swapped or shifted byte shows up. A seed of equal bytes would
// hide such a mistake.
SeedBytes counting_seed() {
  SeedBytes s{};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

TEST(SeedHex, SixtyFourDigitsOfEitherCaseAreTheBytesInOrder) {
  auto lower = parse_seed_hex("--seed", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ASSERT_TRUE(lower.ok()) << lower.error();
  EXPECT_EQ(lower.value(), counting_seed());
  auto upper = parse_seed_hex("--seed", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_EQ(upper.value(), counting_seed());
  // to_hex writes lower case, so a seed read in upper case does not come back as the same text.
  EXPECT_EQ(to_hex(counting_seed()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(SeedHex, OtherTextIsRefusedWithWhatIsWrong) {
  // Positions in the messages count from 1. "0x" followed by 62 zeros has the right length, so it
  // is refused for its second character and not for its length.
  const std::string ok(64, '0');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "expected 64 hexadecimal digits (32 bytes), got 0 characters"},
      {ok.substr(1), "got 63 characters"},
      {ok + "0", "got 65 characters"},
      {"0x" + ok.substr(2), "character 2 ('x') is not a hexadecimal digit"},
      {ok.substr(0, 63) + "g", "character 64 ('g') is not a hexadecimal digit"},
      {" " + ok.substr(1), "character 1 (' ') is not a hexadecimal digit"},
      {ok.substr(0, 10) + "-" + ok.substr(11), "character 11 ('-')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_seed_hex("--seed", c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("invalid value \"" + c.text + "\" for --seed: "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

// The hash covers 40 bytes, the 32 of the base and then the 8 of the nonce. The nonce
// 0x0123456789abcdef has eight different bytes, which enter as ef cd ab 89 67 45 23 01. The nonces
// 0 and UINT64_MAX look the same in either byte order and could not show a reversed one.
TEST(NonceSeed, IsBlake2b256OfTheBaseFollowedByTheLittleEndianNonce) {
  struct Case {
    SeedBytes base;
    uint64_t nonce;
    const char* seed;
  } cases[] = {
      {SeedBytes{}, 0, "4a1931803561f431decab002e7425f0a8531d5e456a1a47fd9998a2530c0f800"},
      {SeedBytes{}, 1, "4ac59b7cb3f52c068d671e464f0f201350cdc87883e1f16338db6830f511cf3d"},
      {SeedBytes{}, UINT64_MAX, "ba5fd29bc5c7bcacf1ce127af34a42465729da823f37273300ff5ab32fb8807e"},
      {counting_seed(), 0x0123456789abcdefull, "76f32b62d3b4980371de64dc81a437fd55b661b7a49dfd4a21e7403d80ed800b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << to_hex(c.base) << ", nonce " << c.nonce);
    EXPECT_EQ(to_hex(seed_for_nonce(c.base, c.nonce)), c.seed);
  }
}

TEST(ContentHash, PiecesHashLikeTheirConcatenation) {
  Blake2b256 empty;
  // Finishing without an update is allowed and gives the hash of the empty input.
  EXPECT_EQ(to_hex(empty.finish()), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  const uint8_t abc[] = {'a', 'b', 'c'};
  Blake2b256 pieces;
  pieces.update(std::span(abc, 1));
  // An empty piece must leave the state as it was, so that "a", nothing and "bc" hash like "abc".
  pieces.update({});
  pieces.update(std::span(abc + 1, 2));
  EXPECT_EQ(to_hex(pieces.finish()), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

}  // namespace
}  // namespace zor::host
