// Instance generation: the host-side draw and distribution against
// published and hand-computed values, and generate_instance on the
// simulated device (shape, reproducibility, release order, failures).
#include "challenges/src/vector_search/generate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "challenges/tests/vector_search/device_test_support.h"
#include "gantry/src/driver/safe/slice.h"

// The reference distances below are computed the way a GPU would: no
// fused multiply-add.
#pragma clang fp contract(off)

namespace zor::vector_search {
namespace {

using gantry::Arc;
using gantry::CudaStream;
using testing::ChallengeTest;
using testing::driver_status;
using testing::Outcome;
using testing::sim;

std::array<uint8_t, 32> seed_of(std::initializer_list<uint8_t> first_bytes) {
  std::array<uint8_t, 32> seed{};
  std::copy(first_bytes.begin(), first_bytes.end(), seed.begin());
  return seed;
}

std::array<uint8_t, 32> counting_seed(uint8_t start) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(start + i);
  return seed;
}

// ---- ChaCha and the instance draw ------------------------------------------

// RFC 8439, section 2.3.2: key 00 01 .. 1f, block counter 1, nonce
// 00 00 00 09 00 00 00 4a 00 00 00 00, 20 rounds, state after the addition.
TEST(ChaChaBlock, MatchesThePublishedTwentyRoundVector) {
  detail::ChaChaState input = detail::chacha_input(counting_seed(0));
  input[12] = 0x00000001;
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0x00000000;
  const detail::ChaChaState expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                     0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                     0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(detail::chacha_block(input, 20), expected);
}

// The published keystreams for the all-zero key and nonce: 20 rounds
// begin 76 b8 e0 ad, 12 rounds 9b f4 9a 6a (first word, little-endian).
TEST(ChaChaBlock, ZeroKeyKeystreamsBeginAsPublished) {
  const detail::ChaChaState input = detail::chacha_input(seed_of({}));
  EXPECT_EQ(detail::chacha_block(input, 20)[0], 0xade0b876u);
  EXPECT_EQ(detail::chacha_block(input, 12)[0], 0x6a9af49bu);
  EXPECT_EQ(instance_draw(seed_of({})), 0x6a9af49bu) << "the draw is word 0 of the 12-round block";
}

TEST(ChaChaBlock, SeedBytesAreTheKeyAsLittleEndianWords) {
  const detail::ChaChaState one = detail::chacha_input(seed_of({1}));
  EXPECT_EQ(one[0], 0x61707865u);
  EXPECT_EQ(one[1], 0x3320646Eu);
  EXPECT_EQ(one[2], 0x79622D32u);
  EXPECT_EQ(one[3], 0x6B206574u);
  EXPECT_EQ(one[4], 1u) << "a first seed byte of 1 sets key word 0 to 1";
  for (int i = 5; i < 16; ++i) EXPECT_EQ(one[i], 0u) << "word " << i;
  const detail::ChaChaState counting = detail::chacha_input(counting_seed(0));
  EXPECT_EQ(counting[4], 0x03020100u);
  EXPECT_EQ(counting[11], 0x1f1e1d1cu);
  EXPECT_NE(instance_draw(seed_of({1})), instance_draw(seed_of({})));
  EXPECT_EQ(instance_draw(counting_seed(7)), instance_draw(counting_seed(7)));
}

// ---- Cluster count and distribution -----------------------------------------

// s = database_count / 700 + (1 + u x 0.05), all in 32-bit floats,
// rounded half away from zero (values worked out by hand in float).
TEST(ClusterCount, FollowsTheDrawInFloatArithmetic) {
  struct Case {
    uint32_t database_count;
    uint32_t draw;
    uint32_t clusters;
  } cases[] = {
      {1000, 0, 2},              // s = 2.4285715
      {1000, 0xFFFFFFFF, 2},     // s = 2.4785714
      {3500, 0, 6},              // s = 6.0
      {3500, 0xFFFFFFFF, 6},     // s = 6.0500002
      {0, 0, 1},                 // s = 1.0
      {0, 0xFFFFFFFF, 1},        // s = 1.05
      {1050, 0, 3},              // s = 2.5 exactly: away from zero, not to even
      {1050, 0xFFFFFFFF, 3},     // s = 2.55
      {100000, 0x80000000, 144}, // s = 143.88214
      {17179800, 0, 24544},      // s = 24543.572 (the largest track)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cluster_count_for(c.database_count, c.draw), c.clusters)
        << "database_count " << c.database_count << " draw " << c.draw;
  }
}

TEST(ClusterCount, TracksOf10And35GiveTheSameCountForEverySeed) {
  for (uint8_t b = 0; b < 64; ++b) {
    const auto seed = counting_seed(static_cast<uint8_t>(b * 5));
    const uint32_t draw = instance_draw(seed);
    EXPECT_EQ(cluster_count_for(1000, draw), 2u) << "seed starting " << int(b * 5);
    EXPECT_EQ(cluster_count_for(3500, draw), 6u) << "seed starting " << int(b * 5);
  }
}

TEST(ClusterDistribution, RunningSumsOfTheNormalisedWeightsEndingInOne) {
  struct Case {
    std::vector<float> weights;
    std::vector<float> distribution;
  } cases[] = {
      {{1, 1, 2}, {0.0f, 0.25f, 0.5f, 1.0f}},
      {{3, 1}, {0.0f, 0.75f, 1.0f}},
      {{5}, {0.0f, 1.0f}},
      {{}, {1.0f}},
      // 1/3 = 0.33333334f, then 0.6666667f; the last entry is 1.0, not
      // the running sum.
      {{1, 1, 1}, {0.0f, 0.33333334f, 0.6666667f, 1.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cluster_distribution(c.weights), c.distribution) << "weights " << ::testing::PrintToString(c.weights);
  }
}

TEST(ClusterDistribution, AZeroTotalPropagatesUnchecked) {
  const std::vector<float> d = cluster_distribution(std::vector<float>{0.0f, 0.0f});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_TRUE(std::isnan(d[1]));
  EXPECT_EQ(d[2], 1.0f);
}

// ---- generate_instance on the simulated device -------------------------------

class GenerateTest : public ChallengeTest {
 protected:
  gantry::Result<Challenge, plugin::OwnedError> generate(const std::array<uint8_t, 32>& seed, uint32_t query_count,
                                                         const Arc<CudaStream>& stream) {
    return generate_instance(Seed(seed), Track{query_count}, module.clone(), stream.clone());
  }
  std::vector<float> read(const Arc<CudaStream>& s, const gantry::CudaSlice<float>& buffer) {
    auto back = gantry::memcpy_dtov(s, buffer);
    EXPECT_TRUE(back.ok());
    return back.ok() ? std::move(back.value()) : std::vector<float>();
  }
};

float distance(const float* a, const float* b, uint32_t n) {
  float squared = 0.0f;
  for (uint32_t d = 0; d < n; ++d) {
    const float diff = a[d] - b[d];
    squared = squared + diff * diff;
  }
  return std::sqrt(squared);
}

TEST_F(GenerateTest, TenQueriesGiveTheRecordsSizesAndOwnTheirBuffers) {
  auto s = gantry::default_stream(ctx);
  const auto seed = seed_of({0, 7, 0, 0, 255});
  const simdevice_ledger before = sim().ledger();
  const uint64_t refs_before = module_refs();
  const uint64_t stream_refs = s.block()->strong.load();
  {
    auto made = generate(seed, 10, s);
    ASSERT_TRUE(made.ok()) << made.error().display();
    const Challenge& c = made.value();
    EXPECT_EQ(c.query_count, 10u);
    EXPECT_EQ(c.dimension_count, 250u);
    EXPECT_EQ(c.database_count, 1000u);
    EXPECT_EQ(c.database_vectors.len, 250000u);
    EXPECT_EQ(c.query_vectors.len, 2500u);
    EXPECT_EQ(std::memcmp(c.seed, seed.data(), 32), 0) << "the seed is copied byte for byte, zeros included";
    EXPECT_TRUE(c.database_vectors.stream.same_object(s));
    EXPECT_TRUE(c.query_vectors.stream.same_object(s));
    // Only the two vector buffers (and their events) outlive the call.
    const simdevice_ledger now = sim().ledger();
    EXPECT_EQ(now.allocations, before.allocations + 2);
    EXPECT_EQ(now.allocation_bytes, before.allocation_bytes + 4 * (250000 + 2500));
    EXPECT_EQ(now.events, before.events + 4);
    EXPECT_EQ(module_refs(), refs_before) << "the module reference passed in was released";
    EXPECT_EQ(s.block()->strong.load(), stream_refs + 2) << "one reference per buffer";
  }
  EXPECT_EQ(s.block()->strong.load(), stream_refs);
  EXPECT_TRUE(gantry::testing::same_ledger(sim().ledger(), before));
}

// The instance is a Gaussian mixture whose queries come from the same
// clusters as the database: every query has a database vector close by
// (within a cluster, spreads 0.1 to 0.3 per component), while vectors of
// other clusters lie far off (centres spread 6.45 per component).
TEST_F(GenerateTest, QueriesLieInTheDatabasesClusters) {
  auto s = gantry::default_stream(ctx);
  for (uint8_t start : {0, 100, 200}) {
    const auto seed = counting_seed(start);
    auto made = generate(seed, 10, s);
    ASSERT_TRUE(made.ok()) << made.error().display();
    const std::vector<float> db = read(s, made.value().database_vectors);
    const std::vector<float> q = read(s, made.value().query_vectors);
    for (float v : db) ASSERT_TRUE(std::isfinite(v)) << "seed starting " << int(start);
    for (uint32_t i = 0; i < 10; ++i) {
      float nearest = INFINITY;
      float farthest = 0.0f;
      for (uint32_t j = 0; j < 1000; ++j) {
        const float dist = distance(&q[i * 250], &db[j * 250], 250);
        nearest = std::min(nearest, dist);
        farthest = std::max(farthest, dist);
      }
      EXPECT_LT(nearest, 8.0f) << "query " << i << ", seed starting " << int(start);
      EXPECT_GT(farthest, 50.0f) << "query " << i << ", seed starting " << int(start);
    }
  }
}

// 60 queries: 6000 database vectors, six blocks of the generating kernel,
// so that several workers share a launch.
TEST_F(GenerateTest, SameSeedSameContentWithAnyNumberOfWorkers) {
  auto s = gantry::default_stream(ctx);
  const auto seed = counting_seed(42);
  std::vector<float> first_db, first_q;
  for (int threads : {1, 3, 8}) {
    testing::set_launch_threads(threads);
    auto made = generate(seed, 60, s);
    ASSERT_TRUE(made.ok()) << made.error().display();
    std::vector<float> db = read(s, made.value().database_vectors);
    std::vector<float> q = read(s, made.value().query_vectors);
    ASSERT_EQ(db.size(), 250u * 6000);
    ASSERT_EQ(q.size(), 250u * 60);
    if (first_db.empty()) {
      first_db = std::move(db);
      first_q = std::move(q);
      continue;
    }
    EXPECT_EQ(std::memcmp(db.data(), first_db.data(), db.size() * 4), 0) << threads << " workers";
    EXPECT_EQ(std::memcmp(q.data(), first_q.data(), q.size() * 4), 0) << threads << " workers";
  }
  auto other = generate(counting_seed(43), 60, s);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(read(s, other.value().database_vectors), first_db) << "another seed, another instance";
}

// Buffers as the driver sees them: each is first touched by a fill
// (cuMemsetD8Async) or an upload (cuMemcpyHtoDAsync_v2) and last by
// cuMemFreeAsync, all logged with the device address first.
struct BufferLog {
  std::vector<uint64_t> made;
  std::vector<uint64_t> freed;
  std::vector<std::string> ends;  // stream destroys and module unloads
};
BufferLog buffer_log() {
  BufferLog log;
  for (size_t i = 0; i < sim().log_size(); ++i) {
    const std::string name = sim().log_name(i);
    if (name == "cuMemcpyHtoDAsync_v2" || name == "cuMemsetD8Async") log.made.push_back(sim().log_arg(i));
    if (name == "cuMemFreeAsync") log.freed.push_back(sim().log_arg(i));
    if (name == "cuStreamDestroy_v2" || name == "cuModuleUnload") log.ends.push_back(name);
  }
  return log;
}

// Made: seed, first table, weights, second table, distribution, database,
// queries. Released: the distribution, second table, weights, first
// table and seed, then the module (its last reference was passed in).
TEST_F(GenerateTest, TemporariesAreReleasedInReverseOrderAndTheModuleLast) {
  auto s = gantry::default_stream(ctx);
  auto own_module = load("vector_search");
  sim().log();
  auto made = generate_instance(Seed(seed_of({2})), Track{10}, std::move(own_module), s.clone());
  ASSERT_TRUE(made.ok()) << made.error().display();
  const BufferLog log = buffer_log();
  ASSERT_EQ(log.made.size(), 7u);
  EXPECT_EQ(log.freed, (std::vector<uint64_t>{log.made[4], log.made[3], log.made[2], log.made[1], log.made[0]}));
  EXPECT_EQ(log.ends, std::vector<std::string>{"cuModuleUnload"});
  EXPECT_EQ(made.value().database_vectors.device_ptr, log.made[5]);
  EXPECT_EQ(made.value().query_vectors.device_ptr, log.made[6]);
}

// A failure releases what was made so far, then the stream, then the
// module (the only references to both were passed in).
TEST_F(GenerateTest, AFailureReleasesWhatWasMadeThenTheStreamThenTheModule) {
  for (const char* failing : {"cuMemsetD8Async", "cuLaunchKernel"}) {
    auto own_module = load("vector_search");
    auto own_stream = gantry::new_stream(ctx);
    ASSERT_TRUE(own_stream.ok());
    sim().log();
    sim().fail_call(failing, 2, 719);
    auto made = generate_instance(Seed(seed_of({2})), Track{10}, std::move(own_module), std::move(own_stream.value()));
    sim().clear_faults(nullptr);
    ASSERT_FALSE(made.ok()) << failing;
    EXPECT_EQ(driver_status(made.error()), std::optional<uint32_t>(719)) << failing;
    const BufferLog log = buffer_log();
    ASSERT_GE(log.made.size(), 2u) << failing;
    std::vector<uint64_t> reversed(log.made.rbegin(), log.made.rend());
    EXPECT_EQ(log.freed, reversed) << failing;
    EXPECT_EQ(log.ends, (std::vector<std::string>{"cuStreamDestroy_v2", "cuModuleUnload"})) << failing;
  }
}

TEST_F(GenerateTest, ReleasingTheRecordUncountsItsDeviceMemory) {
  ctx->enable_memory_tracking(0);
  auto s = gantry::default_stream(ctx);
  const uint64_t context_before = ctx->get_device_memory_usage();
  const uint64_t counter_before = gantry::testing::gpu_device_memory_used();
  auto made = generate(seed_of({9}), 10, s);
  ASSERT_TRUE(made.ok()) << made.error().display();
  const uint64_t context_held = ctx->get_device_memory_usage();
  EXPECT_EQ(context_held, context_before + 4 * (250000 + 2500)) << "only the record's buffers stay counted";
  EXPECT_EQ(gantry::testing::gpu_device_memory_used(), counter_before + 4 * (250000 + 2500));
  { Challenge gone = std::move(made.value()); }
  EXPECT_EQ(context_held - ctx->get_device_memory_usage(), 4u * (250000 + 2500));
  EXPECT_EQ(gantry::testing::gpu_device_memory_used(), counter_before);
}

TEST_F(GenerateTest, ATrackTooLargeForThirtyTwoBitCountsIsRefusedBeforeAnyGpuWork) {
  auto s = gantry::default_stream(ctx);
  const uint64_t refs_before = module_refs();
  const uint64_t stream_refs = s.block()->strong.load();
  sim().log();
  auto made = generate(seed_of({}), kMaxQueryCount + 1, s);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().display(),
            "query_count 171799 is above the largest supported, 171798: its element counts do not fit in 32 bits");
  EXPECT_EQ(sim().log_size(), 0u) << "no driver call";
  EXPECT_EQ(module_refs(), refs_before);
  EXPECT_EQ(s.block()->strong.load(), stream_refs);
}

TEST_F(GenerateTest, AModuleWithoutTheKernelsGivesTheLookupsErrorAndAllocatesNothing) {
  auto other = load("test_kernels");
  auto s = gantry::default_stream(ctx);
  const uint64_t refs = other.block()->strong.load();
  sim().log();
  auto made = generate_instance(Seed(seed_of({})), Track{10}, other.clone(), s.clone());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(driver_status(made.error()), std::optional<uint32_t>(500)) << made.error().display();  // not found
  EXPECT_EQ(sim().log_count("cuMemAllocAsync") + sim().log_count("cuMemAlloc_v2"), 0u);
  EXPECT_EQ(other.block()->strong.load(), refs);
}

// With no queries the zero-sized requests reach the driver unchanged; the
// generating kernel's empty grid is refused by the driver.
TEST_F(GenerateTest, NoQueriesHandsTheEmptyRequestsToTheDriver) {
  auto s = gantry::default_stream(ctx);
  sim().log();
  auto made = generate(seed_of({}), 0, s);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(driver_status(made.error()), std::optional<uint32_t>(1)) << made.error().display();  // invalid value
  EXPECT_EQ(sim().log_count("cuLaunchKernel"), 2u) << "generate_clusters ran; generate_vectors was refused";
}

// The stream's module runs finalize_kernel after each launch; a budget of
// 0 makes the first launch (generate_clusters) out of fuel.
TEST_F(GenerateTest, AFuelCheckStreamEndsGenerationWhenTheBudgetIsSpent) {
  auto s = gantry::fuel_check_stream(ctx);
  set_global<uint64_t>(module, "gpu_fuel_budget", 0);
  auto spent = generate(seed_of({3}), 10, s);
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(driver_status(spent.error()), std::optional<uint32_t>(gantry::ZOR_ERROR_OUT_OF_FUEL));
  set_global<uint64_t>(module, "gpu_fuel_budget", 1000000);
  set_global<uint64_t>(module, "gpu_fuel_total", 0);
  auto ok = generate(seed_of({3}), 10, s);
  EXPECT_TRUE(ok.ok()) << ok.error().display();
}

// Every driver call of a generation on a fuel-check stream fails once, and
// then every call of its name: the first failing step's error comes back
// and nothing is left behind. A failed lookup of "finalize_kernel" only
// switches the protocol off for that launch.
TEST_F(GenerateTest, EveryFailingDriverCallIsReturnedAndLeavesNothingBehind) {
  ctx->enable_memory_tracking(0);
  auto s = gantry::fuel_check_stream(ctx);
  const auto seed = seed_of({5});
  auto op = [&] {
    auto made = generate(seed, 10, s);
    return made.ok() ? Outcome{true, std::nullopt, ""} : testing::outcome_of(&made.error());
  };
  // Lookups 1 and 2 are the generating kernels, 3 and 4 finalize_kernel.
  auto absorbed = [](std::string_view name, size_t occurrence, bool every_call) {
    return name == "cuModuleGetFunction" && !every_call && occurrence > 2;
  };
  const auto figures = testing::sweep_faults(op, ctx, module, s, "cuStreamSynchronize", absorbed);
  EXPECT_GT(figures.calls, 20u);
  std::printf("generate_instance: %zu driver calls, %zu single faults, %zu persistent faults, "
              "%zu absorbed, %zu parked\n",
              figures.calls, figures.single, figures.persistent, figures.absorbed, figures.parked);
}

// Exit status 82 at each allocation whose need passes the limit: the seed,
// the first table, the weights, the second table, the distribution, the
// database and the queries (10 queries: 2 clusters).
TEST_F(GenerateTest, ADeviceMemoryLimitBelowAnAllocationsNeedEndsTheRun) {
  const uint64_t sizes[] = {32, 250 * 2 * 4, 2 * 4, 250 * 2 * 4, 3 * 4, 250 * 1000 * 4, 10 * 250 * 4};
  auto s = gantry::default_stream(ctx);
  const auto seed = seed_of({1});
  auto run_with_limit = [&](uint64_t limit) {
    return gantry::testing::run_in_child([&] {
      ctx->enable_memory_tracking(limit);
      auto made = generate(seed, 10, s);
      _exit(made.ok() ? 0 : 3);
    });
  };
  uint64_t held = 0;
  for (uint64_t need : sizes) {
    const auto child = run_with_limit(held + need - 1);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 82)
        << "limit " << held + need - 1 << ": status " << child.status;
    EXPECT_EQ(child.output, "") << "nothing is printed";
    held += need;
  }
  const auto enough = run_with_limit(held);
  EXPECT_TRUE(WIFEXITED(enough.status) && WEXITSTATUS(enough.status) == 0)
      << "a limit equal to the need suffices: status " << enough.status;
}

}  // namespace
}  // namespace zor::vector_search
