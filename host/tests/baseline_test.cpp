// The CPU nearest-neighbour baseline against hand-computed distances, and
// its independence of the number of threads.
#include "host/src/baseline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zor::host {
namespace {

// Two dimensions, distances chosen to be exact: 3-4-5 triangles.
//   queries:  q0 (0, 0), q1 (10, 10)
//   database: d0 (3, 4) at 5 from q0, d1 (6, 8) at 10 from q0,
//             d2 (10, 13) at 3 from q1, d3 (13, 10) also at 3 from q1
const std::vector<float> kQueries = {0, 0, 10, 10};
const std::vector<float> kDatabase = {3, 4, 6, 8, 10, 13, 13, 10};

VectorSet queries() { return {kQueries, 2, 2}; }
VectorSet database() { return {kDatabase, 4, 2}; }

TEST(Baseline, NearestDistancesAndTheirAverageByHand) {
  Baseline b = exact_nearest(queries(), database(), 1);
  EXPECT_EQ(b.nearest_distance, (std::vector<float>{5.0f, 3.0f}));
  // A tie keeps the first vector at the distance.
  EXPECT_EQ(b.nearest_index, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(b.average_distance, 4.0f);
}

TEST(Baseline, RecallCountsChoicesAtTheNearestDistanceTiesIncluded) {
  Baseline b = exact_nearest(queries(), database(), 1);
  struct Case {
    std::vector<uint64_t> chosen;
    std::optional<double> recall;
  } cases[] = {
      {{0, 2}, 1.0},
      {{0, 3}, 1.0},  // d3 ties with d2
      {{1, 3}, 0.5},
      {{1, 0}, 0.0},
      {{0}, std::nullopt},        // one index short
      {{0, 2, 1}, std::nullopt},  // one too many
      {{0, 4}, std::nullopt},     // no such vector
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chosen));
    EXPECT_EQ(recall_at_1(queries(), database(), b, c.chosen), c.recall);
  }
}

TEST(Baseline, DistancesAddSquaresInComponentOrderInFloats) {
  // A square of 4 first, then twenty of about 2e-7, each below half a
  // float step at 4: added in order in floats they are lost and the
  // distance is exactly 2. Added first (or in double) they count.
  std::vector<float> zero(21, 0.0f);
  std::vector<float> big_first(21, 4.47e-4f);
  big_first[0] = 2.0f;
  EXPECT_EQ(vector_distance(zero.data(), big_first.data(), 21), 2.0f);
  std::vector<float> big_last(21, 4.47e-4f);
  big_last[20] = 2.0f;
  EXPECT_GT(vector_distance(zero.data(), big_last.data(), 21), 2.0f);
}

TEST(Baseline, TheNumberOfThreadsChangesNothing) {
  constexpr uint32_t kSeed = 20261221;
  std::mt19937 gen(kSeed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const uint32_t dims = 7, query_count = 13, database_count = 200;
  std::vector<float> q(dims * query_count), d(dims * database_count);
  for (float& x : q) x = uniform(gen);
  for (float& x : d) x = uniform(gen);
  VectorSet qs{q, query_count, dims}, ds{d, database_count, dims};
  Baseline one = exact_nearest(qs, ds, 1);
  for (unsigned threads : {2u, 5u, 13u, 64u, 0u}) {
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", " << threads << " threads");
    Baseline many = exact_nearest(qs, ds, threads);
    EXPECT_EQ(many.nearest_distance, one.nearest_distance);
    EXPECT_EQ(many.nearest_index, one.nearest_index);
    EXPECT_EQ(many.average_distance, one.average_distance);
  }
  // And the nearest really is nearest.
  for (uint32_t i = 0; i < query_count; ++i) {
    for (uint32_t v = 0; v < database_count; ++v) {
      ASSERT_LE(one.nearest_distance[i], vector_distance(qs.vector(i), ds.vector(v), dims)) << "query " << i;
    }
  }
}

TEST(Baseline, NoQueriesOrNoDatabase) {
  Baseline none = exact_nearest({{}, 0, 2}, database());
  EXPECT_TRUE(none.nearest_distance.empty());
  EXPECT_TRUE(std::isnan(none.average_distance));  // 0 / 0, as a score of no queries is
  EXPECT_EQ(recall_at_1({{}, 0, 2}, database(), none, {}), std::nullopt);
  Baseline empty = exact_nearest(queries(), {{}, 0, 2});
  EXPECT_TRUE(std::isinf(empty.nearest_distance[0]));
}

}  // namespace
}  // namespace zor::host
