// Calls into the fixture plug-in in this process, with GPU stand-ins.
#include "host/src/calls.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host/tests/fake_resources.h"
#include "host/tests/fixture_plugin.h"

namespace zor::host {
namespace {

using namespace zor::host::fixture;

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Plugin::load(ZOR_FIXTURE_PLUGIN);
    ASSERT_TRUE(r.ok()) << r.error();
    plugin_.emplace(std::move(r).value());
    void* lib = dlopen(ZOR_FIXTURE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    state_ = static_cast<FixtureState*>(dlsym(lib, "fixture_state"));
    dlclose(lib);
    *state_ = {};
  }

  std::vector<RoundRecord> run(const CallOptions& options) {
    std::vector<RoundRecord> rounds;
    auto ran = run_rounds(*plugin_, resources_, options,
                          [&](const RoundRecord& r, const std::optional<std::string>&) { rounds.push_back(r); });
    EXPECT_TRUE(ran.ok()) << ran.error();
    return rounds;
  }

  std::optional<Plugin> plugin_;
  FakeResources resources_;
  FixtureState* state_ = nullptr;
};

TEST_F(CallsTest, OneCallReadsEveryCounterAfterSettingTheBudget) {
  CallOptions options;
  options.fuel_budget = 1000;
  auto rounds = run(options);
  ASSERT_EQ(rounds.size(), 1u);
  const RoundRecord& r = rounds[0];
  EXPECT_EQ(r.errors, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(r.fuel_budget, 1000);
  EXPECT_EQ(r.fuel_used(), kFixtureCallCost);
  EXPECT_EQ(r.counters, (CounterValues{1000 - kFixtureCallCost, 0x0123456789ABCDEFull ^ kFixtureCallSignature,
                                       kFixtureCallMemory, 0, kFixtureCallMemory, kFixtureGpuFuel,
                                       kFixtureGpuSignature, 0, kFixtureDeviceMemory}));
  // What the call received: borrowed challenge and properties, one extra
  // reference each to module and stream (the host keeps its own).
  EXPECT_EQ(state_->challenge, resources_.challenge());
  EXPECT_EQ(state_->prop, resources_.device_properties());
  EXPECT_TRUE(state_->save_solution_present);
  EXPECT_EQ(state_->module_strong_on_entry, 2u);
  EXPECT_EQ(state_->stream_strong_on_entry, 2u);
  EXPECT_EQ(r.module_references, 1u);
  EXPECT_EQ(r.stream_references, 1u);
}

TEST_F(CallsTest, WithoutABudgetThePlugInsBuiltInValueIsTheBudgetOfEveryRound) {
  CallOptions options;
  options.rounds = 3;
  auto rounds = run(options);
  ASSERT_EQ(rounds.size(), 3u);
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.round);
    EXPECT_EQ(r.fuel_budget, 10000);
    EXPECT_EQ(r.counters.fuel_remaining, 10000 - kFixtureCallCost);
  }
}

TEST_F(CallsTest, CountersAreClearedBeforeEachRoundUnlessAskedToKeepThem) {
  CallOptions options;
  options.rounds = 2;
  auto cleared = run(options);
  EXPECT_EQ(cleared[1].counters.total_memory_usage, kFixtureCallMemory);
  EXPECT_EQ(cleared[1].counters.gantry_device_memory_used, kFixtureDeviceMemory);
  // The signature starts from the plug-in's own value in every round: the
  // same call gives the same signature, round after round.
  constexpr uint64_t kStart = 0x0123456789ABCDEFull;
  EXPECT_EQ(plugin_->initial_signature(), kStart);
  EXPECT_EQ(cleared[0].counters.runtime_signature, kStart ^ kFixtureCallSignature);
  EXPECT_EQ(cleared[1].counters.runtime_signature, kStart ^ kFixtureCallSignature);

  options.reset_counters = false;
  auto kept = run(options);
  // The second cleared round left one call's figures; two more calls add
  // theirs, and the peak is the figure before the last allocation.
  EXPECT_EQ(kept[1].counters.total_memory_usage, 3 * kFixtureCallMemory);
  EXPECT_EQ(kept[1].counters.max_memory_usage, 2 * kFixtureCallMemory);
  EXPECT_EQ(kept[1].counters.gantry_fuel_used, 3 * kFixtureGpuFuel);
  // Kept, the signature carries on: each further call folds the constant
  // in again.
  EXPECT_EQ(kept[0].counters.runtime_signature, kStart);
  EXPECT_EQ(kept[1].counters.runtime_signature, kStart ^ kFixtureCallSignature);
}

TEST_F(CallsTest, ErrorIsFormattedThroughItsTableAndReleasedExactlyOnce) {
  // The text is taken as the bytes the error's table writes, UTF-8 or not.
  const std::pair<const char*, std::string> cases[] = {
      {"error", "fixture error"},
      {"bad_utf8_error", kFixtureBadErrorText},
  };
  uint64_t calls = 0;
  for (const auto& [mode, text] : cases) {
    SCOPED_TRACE(mode);
    CallOptions options;
    options.hyperparameters = mode;
    options.rounds = 2;
    auto rounds = run(options);
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0].errors, (std::vector<std::optional<std::string>>{text}));
    calls += 2;
    EXPECT_EQ(state_->calls, calls);
    EXPECT_EQ(state_->errors_released, calls);
  }
}

TEST_F(CallsTest, ACallThatUsesItsWholeBudgetStillHasItsErrorReleased) {
  // The release takes fuel of its own after the call's figures are read.
  CallOptions options;
  options.fuel_budget = kFixtureCallCost;
  options.hyperparameters = "error";
  auto rounds = run(options);
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].counters.fuel_remaining, 0);
  EXPECT_EQ(rounds[0].errors[0], std::optional<std::string>("fixture error"));
  EXPECT_EQ(state_->errors_released, 1u);
}

TEST_F(CallsTest, TheLastSolutionHandedOverIsScoredAndAllAreCounted) {
  using Indexes = std::vector<uint64_t>;
  struct Case {
    const char* mode;
    uint32_t threads;
    uint64_t saved;
    std::optional<Indexes> last;
    std::optional<std::string> error;
  } cases[] = {
      {"none", 1, 0, std::nullopt, std::nullopt},
      {"save", 1, 1, Indexes{0, 0, 0}, std::nullopt},
      {"save_short", 1, 1, Indexes{0, 0}, std::nullopt},
      {"save_twice", 1, 2, Indexes{0, 0, 0}, std::nullopt},
      // Every thread's last solution is all zeros, so the round's is too.
      {"save_twice", 4, 8, Indexes{0, 0, 0}, std::nullopt},
      // Refused with the host's own error object, which the plug-in
      // returned: formatted and released by the host like any other.
      {"save_null", 1, 0, std::nullopt, "save_solution: the solution is a null pointer"},
  };
  resources_.set_query_count(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << ", " << c.threads << " threads");
    resources_.ended.clear();
    CallOptions options;
    options.hyperparameters = c.mode;
    options.threads = c.threads;
    auto rounds = run(options);
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].solutions_saved, c.saved);
    ASSERT_EQ(resources_.ended.size(), 1u);
    if (c.last) {
      ASSERT_TRUE(resources_.ended[0].has_value());
      EXPECT_EQ(resources_.ended[0]->indexes, *c.last);
    } else {
      EXPECT_FALSE(resources_.ended[0].has_value());
    }
    EXPECT_EQ(rounds[0].errors[0], c.error);
    EXPECT_EQ(rounds[0].call_seconds.size(), c.threads);
  }
}

TEST_F(CallsTest, EachRoundBeginsWithTheResourcesAndAFailureEndsTheRunBeforeAnyCall) {
  CallOptions options;
  options.rounds = 2;
  options.reset_counters = false;
  std::vector<std::pair<RunPhase, uint32_t>> phases;
  auto ran_first = run_rounds(
      *plugin_, resources_, options, [](const RoundRecord&, const std::optional<std::string>&) {},
      [&](RunPhase phase, uint32_t round) { phases.emplace_back(phase, round); });
  ASSERT_TRUE(ran_first.ok()) << ran_first.error();
  EXPECT_EQ(resources_.begun, (std::vector<bool>{false, false}));
  // Each round's calls are announced, after the round has begun.
  EXPECT_EQ(phases, (std::vector<std::pair<RunPhase, uint32_t>>{{RunPhase::kCalling, 1}, {RunPhase::kCalling, 2}}));

  resources_.fail_begin = "cannot set the budget";
  auto ran = run_rounds(*plugin_, resources_, options, [](const RoundRecord&, const std::optional<std::string>&) {
    ADD_FAILURE() << "no round may be reported";
  });
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "cannot set the budget");
  EXPECT_EQ(state_->calls, 2u);  // the two calls of the first run only
}

TEST_F(CallsTest, HyperparameterRecordFormsReachThePlugIn) {
  struct Case {
    std::optional<std::string> text;
    uint64_t capacity;
  } cases[] = {
      {std::nullopt, uint64_t{1} << 63},
      {std::string(), 0},
      {std::string("{\"a\":1}"), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "none");
    CallOptions options;
    options.hyperparameters = c.text;
    run(options);
    EXPECT_EQ(state_->capacity, c.capacity);
    if (c.text) {
      EXPECT_TRUE(state_->data_present);
      EXPECT_EQ(state_->length, c.text->size());
      EXPECT_EQ(std::string(state_->text), *c.text);
    }
  }
}

TEST_F(CallsTest, ConcurrentCallsShareOneBudgetAndEachReturnItsReferences) {
  CallOptions options;
  options.fuel_budget = 100000;
  options.threads = 8;
  options.rounds = 2;
  options.hyperparameters = "error";
  auto rounds = run(options);
  ASSERT_EQ(rounds.size(), 2u);
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.round);
    ASSERT_EQ(r.errors.size(), 8u);
    for (const auto& e : r.errors) EXPECT_EQ(e, std::optional<std::string>("fixture error"));
    EXPECT_EQ(r.fuel_used(), 8 * kFixtureCallCost);
    EXPECT_EQ(r.counters.total_memory_usage, 8 * kFixtureCallMemory);
  }
  EXPECT_EQ(state_->calls, 16u);
  EXPECT_EQ(state_->errors_released, 16u);
  EXPECT_EQ(rounds[1].module_references, 1u);
  EXPECT_EQ(rounds[1].stream_references, 1u);
}

}  // namespace
}  // namespace zor::host
