// The simulated device's handle table: ids are never reused, a stale id
// finds nothing, and erasing from the middle of a probe run (including a
// run that wraps around the end of the array) keeps every other object
// reachable with its own value.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "simdevice/src/state.h"

namespace {

using simdevice::HandleTable;
using Handle = void*;

uint64_t id_of(Handle h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

TEST(HandleTable, IdsCarryTheTagAndAreNeverReused) {
  HandleTable<int> t(3);
  Handle a = t.add<Handle>(1);
  ASSERT_TRUE(t.erase(a));
  Handle b = t.add<Handle>(2);
  EXPECT_NE(a, b);
  EXPECT_EQ(id_of(a) >> 44, 3u);
  EXPECT_EQ(id_of(b) >> 44, 3u);
  EXPECT_EQ(t.find(a), nullptr);  // stale
  ASSERT_NE(t.find(b), nullptr);
  EXPECT_EQ(*t.find(b), 2);
  EXPECT_FALSE(t.erase(a));
  EXPECT_EQ(t.size(), 1u);
}

TEST(HandleTable, ForeignAndNullHandlesFindNothing) {
  HandleTable<int> events(3);
  HandleTable<int> streams(2);
  Handle e = events.add<Handle>(7);
  Handle s = streams.add<Handle>(8);
  EXPECT_EQ(streams.find(e), nullptr);  // same sequence number, other tag
  EXPECT_EQ(events.find(s), nullptr);
  EXPECT_EQ(events.find(Handle{nullptr}), nullptr);
  EXPECT_FALSE(events.erase(Handle{nullptr}));
  HandleTable<int> empty(3);
  EXPECT_EQ(empty.find(e), nullptr);
  EXPECT_FALSE(empty.erase(e));
}

TEST(HandleTable, ErasingReleasesWhatTheObjectOwned) {
  HandleTable<std::shared_ptr<int>> t(4);
  auto owned = std::make_shared<int>(5);
  Handle h = t.add<Handle>(owned);
  EXPECT_EQ(owned.use_count(), 2);
  ASSERT_TRUE(t.erase(h));
  EXPECT_EQ(owned.use_count(), 1);
}

// Random add/erase churn against a reference map, in patterns that keep
// the table small (long-lived objects among short-lived ones, so probe
// runs wrap and shift) and that make it grow.
struct Churn {
  const char* name;
  uint32_t seed;
  int steps;
  int erase_percent;  // chance that a step erases rather than adds
};

class HandleTableChurn : public ::testing::TestWithParam<Churn> {};

TEST_P(HandleTableChurn, MatchesAReferenceMap) {
  const Churn c = GetParam();
  SCOPED_TRACE(std::string("pattern ") + c.name + ", seed " + std::to_string(c.seed));
  std::mt19937 rng(c.seed);
  HandleTable<uint64_t> t(5);
  std::map<uint64_t, uint64_t> ref;  // id -> value
  std::vector<uint64_t> erased;
  for (int step = 0; step < c.steps; ++step) {
    if (!ref.empty() && static_cast<int>(rng() % 100) < c.erase_percent) {
      auto it = ref.begin();
      std::advance(it, rng() % ref.size());
      ASSERT_TRUE(t.erase(reinterpret_cast<Handle>(it->first))) << "step " << step;
      erased.push_back(it->first);
      ref.erase(it);
    } else {
      uint64_t value = rng();
      Handle h = t.add<Handle>(value);
      ASSERT_EQ(ref.count(id_of(h)), 0u) << "id reused at step " << step;
      ref[id_of(h)] = value;
    }
    ASSERT_EQ(t.size(), ref.size()) << "step " << step;
    if (step % 16 == 0) {
      for (const auto& [id, value] : ref) {
        uint64_t* found = t.find(reinterpret_cast<Handle>(id));
        ASSERT_NE(found, nullptr) << "id " << id << " lost at step " << step;
        ASSERT_EQ(*found, value) << "id " << id << " at step " << step;
      }
      for (uint64_t id : erased) ASSERT_EQ(t.find(reinterpret_cast<Handle>(id)), nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, HandleTableChurn,
    ::testing::Values(Churn{"steady small", 1, 4000, 50}, Churn{"mostly erase", 2, 4000, 70},
                      Churn{"growing", 3, 3000, 20}, Churn{"steady small again", 4, 4000, 50}),
    [](const ::testing::TestParamInfo<Churn>& info) { return "seed" + std::to_string(info.param.seed); });

}  // namespace
