// Scoring on the simulated device: the three results against a CPU
// reference and the fixture kernels, release order, and failures.
#include "challenges/src/vector_search/evaluate.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <cmath>
#include <vector>

#include "challenges/tests/vector_search/device_test_support.h"
#include "challenges/src/vector_search/generate.h"
#include "gantry/src/driver/safe/slice.h"

// The reference is summed the way the kernel sums: no fused multiply-add.
#pragma clang fp contract(off)

namespace zor::vector_search {
namespace {

using gantry::Arc;
using gantry::CudaStream;
using testing::ChallengeTest;
using testing::driver_status;
using testing::Outcome;
using testing::sim;

// Several literals below rest on this value: the "Expected: 10" messages, the 5.0 expected from a
// total of 50, and 999 and 1000 as the last valid and first invalid index, since 10 queries come
// with 1000 database vectors. Change them together.
constexpr uint32_t kQueries = 10;

// A 10-query challenge made once per test on the default stream.
class EvaluateTest : public ChallengeTest {
 protected:
  void SetUp() override {
    ChallengeTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    stream = gantry::default_stream(ctx);
    std::array<uint8_t, 32> seed{};
    // A fixed seed gives each test the same instance, so a failure can be reproduced.
    seed[0] = 77;
    // Both handles are passed as clones because the callee takes over what it is given; the
    // fixture keeps its own references for the tests.
    auto made = generate_instance(Seed(seed), Track{kQueries}, module.clone(), stream.clone());
    ASSERT_TRUE(made.ok()) << made.error().display();
    challenge.emplace(std::move(made.value()));
  }
  // The challenge goes first because its buffers hold references to the stream. Both are reset by
  // hand because members are destroyed only after TearDown has returned, which would be after the
  // base class has done its own teardown.
  void TearDown() override {
    challenge.reset();
    stream.reset();
    ChallengeTest::TearDown();
  }

  // Hands over clones, so the caller's module and stream survive the call and their reference
  // counts can be compared before and after. A test that needs the evaluation to hold the last
  // reference has to call evaluate_average_distance directly.
  gantry::Result<float, plugin::OwnedError> evaluate(const std::vector<uint64_t>& indexes,
                                                     const Arc<gantry::CudaModule>& m, const Arc<CudaStream>& s) {
    return evaluate_average_distance(*challenge, Solution{indexes}, m.clone(), s.clone());
  }
  gantry::Result<float, plugin::OwnedError> evaluate(const std::vector<uint64_t>& indexes) {
    return evaluate(indexes, module, stream);
  }
  std::vector<float> read(const gantry::CudaSlice<float>& buffer) {
    auto back = gantry::memcpy_dtov(stream, buffer);
    EXPECT_TRUE(back.ok());
    return back.ok() ? std::move(back.value()) : std::vector<float>();
  }

  // The average distance computed on the CPU from the buffers read back:
  // queries in order, squared differences in component order, in float.
  float reference_score(const std::vector<uint64_t>& indexes) {
    const std::vector<float> q = read(challenge->query_vectors);
    const std::vector<float> db = read(challenge->database_vectors);
    float total = 0.0f;
    for (uint32_t i = 0; i < kQueries; ++i) {
      float squared = 0.0f;
      for (uint32_t d = 0; d < 250; ++d) {
        // Vectors lie end to end, 250 floats each: index 100 starts at element 25000. The index is
        // 64-bit, so the product is too.
        const float diff = q[i * 250 + d] - db[indexes[i] * 250 + d];
        squared = squared + diff * diff;
      }
      // The root is taken per query, before adding: the score is a mean of distances, not the root
      // of a summed square.
      total = total + std::sqrt(squared);
    }
    return total / static_cast<float>(kQueries);
  }

  // For each query, the database vector nearest to it (by the same sums).
  std::vector<uint64_t> nearest_neighbours() {
    const std::vector<float> q = read(challenge->query_vectors);
    const std::vector<float> db = read(challenge->database_vectors);
    std::vector<uint64_t> best(kQueries);
    for (uint32_t i = 0; i < kQueries; ++i) {
      // Starting from infinity lets the first finite sum win, and the reset for each query keeps
      // one query's best from hiding another's.
      float best_squared = INFINITY;
      for (uint32_t j = 0; j < challenge->database_count; ++j) {
        float squared = 0.0f;
        for (uint32_t d = 0; d < 250; ++d) {
          const float diff = q[i * 250 + d] - db[j * 250 + d];
          squared = squared + diff * diff;
        }
        // Squared sums order the vectors just as distances would, so no root is needed. The strict
        // comparison keeps the lowest index on a tie.
        if (squared < best_squared) {
          best_squared = squared;
          best[i] = j;
        }
      }
    }
    return best;
  }

  Arc<CudaStream> stream;
  // Optional because the instance can be made only once SetUp has a module and stream, and has to
  // be released before the base teardown.
  std::optional<Challenge> challenge;
};

// Gives 3, 100, 197 and so on up to 9 x 97 + 3 = 876: distinct, in range for 1000 vectors, and
// chosen without regard to the queries.
std::vector<uint64_t> spread_indexes() {
  std::vector<uint64_t> indexes;
  for (uint64_t i = 0; i < kQueries; ++i) indexes.push_back(i * 97 + 3);
  return indexes;
}

TEST_F(EvaluateTest, TheScoreIsTheAverageEuclideanDistanceToTheChosenVectors) {
  for (const std::vector<uint64_t>& indexes :
       {spread_indexes(), std::vector<uint64_t>(kQueries, 0), std::vector<uint64_t>(kQueries, 999)}) {
    auto score = evaluate(indexes);
    ASSERT_TRUE(score.ok()) << score.error().display();
    EXPECT_EQ(score.value(), reference_score(indexes)) << ::testing::PrintToString(indexes);
  }
}

// Nearest neighbours score far better than arbitrary choices: the queries
// share the database's clusters.
TEST_F(EvaluateTest, NearestNeighboursScoreBelowArbitraryChoices) {
  const std::vector<uint64_t> nearest = nearest_neighbours();
  auto best = evaluate(nearest);
  auto arbitrary = evaluate(spread_indexes());
  ASSERT_TRUE(best.ok() && arbitrary.ok());
  EXPECT_EQ(best.value(), reference_score(nearest));
  EXPECT_LT(best.value(), arbitrary.value());
  // If each component spreads by 0.3 around a shared centre, two vectors differ by about sqrt(250
  // x 2 x 0.09) = 6.7, so 8 leaves room for a same-cluster match.
  EXPECT_LT(best.value(), 8.0f);
}

TEST_F(EvaluateTest, EvaluatingLeavesTheChallengeAsItWas) {
  const std::vector<float> q = read(challenge->query_vectors);
  const std::vector<float> db = read(challenge->database_vectors);
  auto first = evaluate(spread_indexes());
  auto second = evaluate(spread_indexes());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(read(challenge->query_vectors), q);
  EXPECT_EQ(read(challenge->database_vectors), db);
}

TEST_F(EvaluateTest, AWrongNumberOfIndexesFailsBeforeAnyGpuWork) {
  const uint64_t module_before = module_refs();
  const uint64_t stream_before = stream.block()->strong.load();
  struct Case {
    size_t count;
    const char* message;
  } cases[] = {{9, "Invalid number of indexes. Expected: 10, Actual: 9"},
               {11, "Invalid number of indexes. Expected: 10, Actual: 11"},
               {0, "Invalid number of indexes. Expected: 10, Actual: 0"}};
  for (const Case& c : cases) {
    // Starts the log afresh, so that the calls made by SetUp or an earlier case are not counted
    // against this evaluation.
    sim().log();
    auto score = evaluate(std::vector<uint64_t>(c.count, 0));
    ASSERT_FALSE(score.ok()) << c.count;
    EXPECT_EQ(score.error().display(), c.message);
    // No driver status means the error comes from the length check itself, not from a failed call.
    EXPECT_EQ(driver_status(score.error()), std::nullopt);
    EXPECT_EQ(sim().log_size(), 0u) << "no driver call, not even the kernel lookup";
    // The clones passed in must be released on this early return too, or the counts would creep up
    // with each case.
    EXPECT_EQ(module_refs(), module_before);
    EXPECT_EQ(stream.block()->strong.load(), stream_before);
  }
}

TEST_F(EvaluateTest, AnIndexOutsideTheDatabaseIsAnInvalidSolution) {
  // 1000 is the first index past the end. 2^32 becomes 0 when cut to 32 bits, so it would pass as
  // valid if the index were narrowed before the range check.
  for (uint64_t bad : {uint64_t{1000}, uint64_t{1001}, uint64_t{1} << 32, UINT64_MAX}) {
    // The first and last positions show that the check covers the whole list and that valid
    // entries after a bad one do not clear the error.
    for (size_t at : {size_t{0}, size_t{kQueries - 1}}) {
      std::vector<uint64_t> indexes = spread_indexes();
      indexes[at] = bad;
      auto score = evaluate(indexes);
      ASSERT_FALSE(score.ok()) << bad << " at " << at;
      EXPECT_EQ(score.error().display(), "Invalid index in solution") << bad << " at " << at;
    }
  }
  std::vector<uint64_t> last_valid(kQueries, 999);
  EXPECT_TRUE(evaluate(last_valid).ok());
}

// The fixture module's kernel leaves the total and the code its globals hold.
TEST_F(EvaluateTest, TheKernelsCodeDecidesTheResult) {
  auto fixtures = load("evaluate_fixtures");
  struct Case {
    uint32_t code;
    float total;
    bool ok;
    float score;
    const char* message;
  } cases[] = {
      {0, 50.0f, true, 5.0f, ""},
      {0, 0.0f, true, 0.0f, ""},
      {1, 50.0f, false, 0, "Invalid index in solution"},
      {2, 50.0f, false, 0, "Unknown error code: 2"},
      {7, 1.0f, false, 0, "Unknown error code: 7"},
      {4294967295u, 50.0f, false, 0, "Unknown error code: 4294967295"},
  };
  for (const Case& c : cases) {
    // Both globals are written for each case because the module stays loaded and would otherwise
    // keep the previous case's values.
    set_global(fixtures, "fixture_code", c.code);
    set_global(fixtures, "fixture_total", c.total);
    auto score = evaluate(spread_indexes(), fixtures, stream);
    ASSERT_EQ(score.ok(), c.ok) << "code " << c.code;
    if (c.ok) {
      EXPECT_EQ(score.value(), c.score) << "code " << c.code;
    } else {
      EXPECT_EQ(score.error().display(), c.message);
    }
  }
}

TEST_F(EvaluateTest, AModuleWithoutTheKernelGivesTheLookupsErrorAndAllocatesNothing) {
  auto other = load("test_kernels");
  sim().log();
  auto score = evaluate(spread_indexes(), other, stream);
  ASSERT_FALSE(score.ok());
  EXPECT_EQ(driver_status(score.error()), std::optional<uint32_t>(500)) << score.error().display();  // not found
  // Both allocation calls are counted, so the test holds whichever one a buffer would use. Zero
  // shows that the kernel lookup comes before the first buffer.
  EXPECT_EQ(sim().log_count("cuMemAllocAsync") + sim().log_count("cuMemAlloc_v2"), 0u);
}

// The temporary buffers go in the order error code, total, indexes; with
// the only references to a stream of its own and to the module, the
// stream is destroyed before the module is unloaded.
TEST_F(EvaluateTest, ReleasesBuffersThenStreamThenModule) {
  auto own_module = load("vector_search");
  auto own_stream = gantry::new_stream(ctx);
  ASSERT_TRUE(own_stream.ok());
  sim().log();
  // Called directly with moved handles: the evaluate helper would clone them, and the references
  // left here would keep the stream and module alive past the call.
  auto score = evaluate_average_distance(*challenge, Solution{spread_indexes()}, std::move(own_module),
                                         std::move(own_stream.value()));
  ASSERT_TRUE(score.ok()) << score.error().display();
  std::vector<uint64_t> made, freed;
  std::vector<std::string> ends;
  for (size_t i = 0; i < sim().log_size(); ++i) {
    const std::string name = sim().log_name(i);
    // The first argument of an upload or fill is the device address, so these calls identify the
    // buffers in the order they were made; the frees are matched by the same addresses.
    if (name == "cuMemcpyHtoDAsync_v2" || name == "cuMemsetD8Async") made.push_back(sim().log_arg(i));
    if (name == "cuMemFreeAsync") freed.push_back(sim().log_arg(i));
    if (name == "cuStreamDestroy_v2" || name == "cuModuleUnload") ends.push_back(name);
  }
  ASSERT_EQ(made.size(), 3u) << "indexes, total, code";
  EXPECT_EQ(freed, (std::vector<uint64_t>{made[2], made[1], made[0]}));
  EXPECT_EQ(ends, (std::vector<std::string>{"cuStreamDestroy_v2", "cuModuleUnload"}));
}

TEST_F(EvaluateTest, AFuelCheckStreamTurnsASpentBudgetIntoOutOfFuel) {
  auto checked = gantry::fuel_check_stream(ctx);
  set_global<uint64_t>(module, "gpu_fuel_budget", 0);
  auto spent = evaluate(spread_indexes(), module, checked);
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(driver_status(spent.error()), std::optional<uint32_t>(gantry::ZOR_ERROR_OUT_OF_FUEL));
  set_global<uint64_t>(module, "gpu_fuel_budget", 1000000);
  // The total is set back to 0 so that the second run does not start from what the first one left
  // there.
  set_global<uint64_t>(module, "gpu_fuel_total", 0);
  auto ok = evaluate(spread_indexes(), module, checked);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  // Metering must not alter the score, hence the exact comparison with the CPU reference.
  EXPECT_EQ(ok.value(), reference_score(spread_indexes()));
  // Without the mark no finalize step runs: one lookup, the kernel's.
  sim().log();
  ASSERT_TRUE(evaluate(spread_indexes()).ok());
  EXPECT_EQ(sim().log_count("cuModuleGetFunction"), 1u);
}

TEST_F(EvaluateTest, EveryFailingDriverCallIsReturnedAndLeavesNothingBehind) {
  auto checked = gantry::fuel_check_stream(ctx);
  ctx->enable_memory_tracking(0);
  const std::vector<uint64_t> indexes = spread_indexes();
  auto op = [&] {
    auto score = evaluate(indexes, module, checked);
    return score.ok() ? Outcome{true, std::nullopt, ""} : testing::outcome_of(&score.error());
  };
  // Lookup 1 is the scoring kernel, 2 finalize_kernel.
  auto absorbed = [](std::string_view name, size_t occurrence, bool every_call) {
    return name == "cuModuleGetFunction" && !every_call && occurrence == 2;
  };
  const auto figures = testing::sweep_faults(op, ctx, module, checked, "cuMemcpyDtoHAsync_v2", absorbed);
  // A lower bound on the calls seen keeps the sweep from passing without having exercised
  // anything.
  EXPECT_GT(figures.calls, 20u);
  std::printf("evaluate_average_distance: %zu driver calls, %zu single faults, %zu persistent faults, "
              "%zu absorbed, %zu parked\n",
              figures.calls, figures.single, figures.persistent, figures.absorbed, figures.parked);
}

// One metered launch through the launch builder on a fuel-check stream.
TEST_F(EvaluateTest, EveryFailingDriverCallOfAMeteredLaunchIsReturned) {
  auto checked = gantry::fuel_check_stream(ctx);
  ctx->enable_memory_tracking(0);
  // The kernel and buffers are made outside op, so the sweep covers the launch's own driver calls
  // and not their setup.
  auto kernel = gantry::load_function(module, "evaluate_total_distance");
  ASSERT_TRUE(kernel.ok());
  auto indexes = gantry::memcpy_stod<uint64_t>(checked, spread_indexes());
  auto total = gantry::alloc_zeros<float>(checked, 1);
  auto code = gantry::alloc_zeros<uint32_t>(checked, 1);
  ASSERT_TRUE(indexes.ok() && total.ok() && code.ok());
  auto op = [&] {
    gantry::LaunchArgs args(checked, kernel.value());
    // Arguments are positional and must follow the kernel's parameter list: three counts, three
    // inputs, then the two outputs.
    args.push_value(challenge->dimension_count)
        .push_value(challenge->database_count)
        .push_value(challenge->query_count)
        .push_read(challenge->query_vectors)
        .push_read(challenge->database_vectors)
        .push_read(indexes.value())
        .push_write(total.value())
        .push_write(code.value());
    auto launched = args.launch(gantry::LaunchConfig{});
    if (launched.ok()) return Outcome{true, std::nullopt, ""};
    return Outcome{false, launched.error().status(), launched.error().display()};
  };
  // A failed lookup of finalize_kernel, the launch's only lookup, switches
  // the protocol off: the launch succeeds.
  auto absorbed = [](std::string_view name, size_t, bool) { return name == "cuModuleGetFunction"; };
  const auto figures = testing::sweep_faults(op, ctx, module, checked, "cuMemcpyDtoHAsync_v2", absorbed);
  EXPECT_GT(figures.calls, 10u);
  std::printf("metered launch: %zu driver calls, %zu single faults, %zu persistent faults, "
              "%zu absorbed, %zu parked\n",
              figures.calls, figures.single, figures.persistent, figures.absorbed, figures.parked);
}

// Exit status 82 at the indexes upload, the total and the error code.
TEST_F(EvaluateTest, ADeviceMemoryLimitBelowAnAllocationsNeedEndsTheRun) {
  // Bytes for ten 64-bit indexes, one float and one 32-bit code. The limits tried are 79, 83 and
  // 87, each one byte short at a different allocation; 88 is enough.
  const uint64_t sizes[] = {kQueries * 8, 4, 4};
  auto run_with_limit = [&](uint64_t limit) {
    return gantry::testing::run_in_child([&] {
      // Tracking starts after SetUp, so the challenge's much larger buffers do not count towards
      // the limit.
      ctx->enable_memory_tracking(limit);
      auto score = evaluate(spread_indexes());
      // Status 3 tells an error returned to the caller apart from the run being ended with 82.
      // _exit skips destructors and exit handlers in the child.
      _exit(score.ok() ? 0 : 3);
    });
  };
  uint64_t held = 0;
  for (uint64_t need : sizes) {
    const auto child = run_with_limit(held + need - 1);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 82)
        << "limit " << held + need - 1 << ": status " << child.status;
    EXPECT_EQ(child.output, "");
    // The needs add up because the earlier buffers are still held when the next one is allocated.
    held += need;
  }
  const auto enough = run_with_limit(held);
  EXPECT_TRUE(WIFEXITED(enough.status) && WEXITSTATUS(enough.status) == 0) << "status " << enough.status;
}

}  // namespace
}  // namespace zor::vector_search
