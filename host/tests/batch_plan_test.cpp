// Nonce ranges, shards, and the nonces of a shard.
#include "host/src/batch_plan.h"

#include <gtest/gtest.h>

#include <set>

namespace zor::host {
namespace {

// Leading zeros do not mean octal: "007..010" is 7 to 10, not 7 to 8. The last case reaches the
// largest 64-bit value, where an end computed as last + 1 would wrap to 0.
TEST(NonceRange, BothEndsAreIncluded) {
  struct Case {
    const char* text;
    NonceRange range;
  } cases[] = {
      {"0..9", {0, 9}},
      {"5..5", {5, 5}},
      {"007..010", {7, 10}},
      {"18446744073709551610..18446744073709551615", {18446744073709551610ull, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_nonce_range(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.range);
  }
}

// "1...3" is split at the first "..", which leaves ".3" as the last nonce, so the error names that
// one.
TEST(NonceRange, MalformedOrReversedRangesAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "expected FIRST..LAST"},
      {"5", "expected FIRST..LAST"},
      {"5-9", "expected FIRST..LAST"},
      {"..9", "the first nonce of --nonces: expected a decimal number"},
      {"5..", "the last nonce of --nonces: expected a decimal number"},
      {"1...3", "the last nonce of --nonces: expected a decimal number"},
      {"-1..3", "a sign is not allowed"},
      {"a..b", "expected a decimal number"},
      {"0..18446744073709551616", "the largest accepted value is 18446744073709551615"},
      {"9..0", "the last nonce 0 is below the first 9"},
      {"0..4294967296", "a batch runs at most 4294967296 nonces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_nonce_range(c.text);
    ASSERT_FALSE(r.ok());
    // Every message must name the option as well as hold the case's own fragment.
    EXPECT_NE(r.error().find("--nonces"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  // Both ends count, so this range holds exactly 4294967296 nonces, the most allowed; the refused
  // "0..4294967296" holds one more.
  EXPECT_TRUE(parse_nonce_range("0..4294967295").ok());
}

// The first slash separates the two numbers: "1/2/3" leaves "2/3" as the count, and the error is
// about the count.
TEST(Shard, IndexBelowCountIsAccepted) {
  EXPECT_EQ(parse_shard("0/1").value(), (Shard{0, 1}));
  EXPECT_EQ(parse_shard("3/4").value(), (Shard{3, 4}));
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1", "expected INDEX/COUNT"},
      {"", "expected INDEX/COUNT"},
      {"/2", "the index of --shard: expected a decimal number"},
      {"1/", "the count of --shard: expected a decimal number"},
      {"x/2", "expected a decimal number"},
      {"0/0", "the count must be at least 1"},
      {"2/2", "the index must be below the count 2"},
      {"5/2", "the index must be below the count 2"},
      {"1/2/3", "the count of --shard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_shard(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("--shard"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

// Against a plain walk over the range: every nonce is in exactly the shard
// (k - A) mod N names.
TEST(ShardNonces, TheShardsOfARangeSplitItWithoutOverlapOrGap) {
  // The ranges cover a single nonce, starts other than 0, and an end at the largest value. Several
  // hold fewer nonces than there are shards: 100..102 in 20 shards leaves 17 of them empty.
  const NonceRange ranges[] = {{0, 0}, {0, 9}, {5, 17}, {100, 102}, {UINT64_MAX - 6, UINT64_MAX}};
  for (const NonceRange& range : ranges) {
    for (uint64_t count : {1u, 2u, 3u, 7u, 20u}) {
      SCOPED_TRACE(testing::Message() << range.first << ".." << range.last << " in " << count << " shards");
      // A multiset keeps repeats, so a nonce given to two shards would show up in the counts
      // below.
      std::multiset<uint64_t> seen;
      for (uint64_t index = 0; index < count; ++index) {
        ShardNonces nonces(range, Shard{index, count});
        std::vector<uint64_t> expected;
        // The loop leaves from inside, after the last nonce. A condition k <= range.last would
        // always hold when the range ends at UINT64_MAX, and k would wrap to 0.
        for (uint64_t k = range.first;; ++k) {
          // For 5..17 in 3 shards, index 1 expects 6, 9, 12 and 15.
          if ((k - range.first) % count == index) expected.push_back(k);
          if (k == range.last) break;
        }
        std::vector<uint64_t> got;
        for (uint64_t j = 0; j < nonces.size(); ++j) got.push_back(nonces.at(j));
        // Comparing vectors checks the order as well: at(j) must rise with j.
        EXPECT_EQ(got, expected) << "shard " << index;
        seen.insert(got.begin(), got.end());
      }
      // The right number of nonces, with none seen twice, means that the shards together fill the
      // range. The sum cannot overflow here, as no range spans all 64-bit values.
      EXPECT_EQ(seen.size(), range.last - range.first + 1);
      for (uint64_t k : seen) EXPECT_EQ(seen.count(k), 1u) << k;
    }
  }
}

}  // namespace
}  // namespace zor::host
