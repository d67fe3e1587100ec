// Tests of __commit_tls and __check_fuel on their own: the counters are set
// by hand, as the host and the per-block updates would set them.
#include "metering/runtime/metering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

void setCounters(int64_t budget, uint64_t signature, int64_t pending_fuel,
                 uint64_t pending_signature) {
  __fuel_remaining = budget;
  __runtime_signature = signature;
  __thread_local_fuel_used = pending_fuel;
  __thread_local_runtime_signature = pending_signature;
}

struct CommitCase {
  const char* name;
  int64_t budget, pending_fuel;
  uint64_t signature, pending_signature;
  int64_t expected_budget, expected_pending_fuel;
  uint64_t expected_signature;
};

TEST(CommitTls, FlushesPendingCountersThatDoNotExhaustTheBudget) {
  const CommitCase cases[] = {
      {"nothing pending changes nothing", 100, 0, 0xabc, 0, 100, 0, 0xabc},
      {"charge equal to the budget ends at exactly 0", 5, 5, 0x1, 0x10, 0, 0, 0x11},
      {"charge below the budget", 10000, 37, 0xf0f0, 0x0ff0, 9963, 0, 0xff00},
      {"signature alone is folded", 7, 0, 0x3, 0x5, 7, 0, 0x6},
      {"fuel alone is subtracted", 7, 2, 0x3, 0, 5, 0, 0x3},
      // Pending fuel below 1 is not committed and stays pending.
      {"negative pending fuel is left alone", 7, -4, 0x3, 0, 7, -4, 0x3},
  };
  for (const CommitCase& c : cases) {
    SCOPED_TRACE(c.name);
    setCounters(c.budget, c.signature, c.pending_fuel, c.pending_signature);
    __commit_tls();
    EXPECT_EQ(__fuel_remaining, c.expected_budget);
    EXPECT_EQ(__runtime_signature, c.expected_signature);
    EXPECT_EQ(__thread_local_fuel_used, c.expected_pending_fuel);
    EXPECT_EQ(__thread_local_runtime_signature, 0u);
  }
}

TEST(CommitTls, PendingCountersArePerThread) {
  setCounters(1000, 0, 10, 0x7);
  std::thread other([] {
    EXPECT_EQ(__thread_local_fuel_used, 0);
    EXPECT_EQ(__thread_local_runtime_signature, 0u);
    __thread_local_fuel_used = 3;
    __thread_local_runtime_signature = 0x70;
    __commit_tls();
  });
  other.join();
  EXPECT_EQ(__fuel_remaining, 997);
  EXPECT_EQ(__runtime_signature, 0x70u);
  __commit_tls();
  EXPECT_EQ(__fuel_remaining, 987);
  EXPECT_EQ(__runtime_signature, 0x77u);
}

// In the dying child: report the budget left at exit on stderr (where the
// death test looks) and send stdout there too.
void reportBudgetAtExit() {
  std::fflush(stdout);
  // Atomic: other threads may still be charging while the handlers run.
  const int64_t budget = std::atomic_ref<int64_t>(__fuel_remaining).load(std::memory_order_relaxed);
  std::fprintf(stderr, "[budget at exit: %ld]", static_cast<long>(budget));
}

TEST(CommitTlsDeathTest, ChargeAboveTheBudgetPrintsTheSignatureBeforeTheCommitAndExits87) {
  const uint64_t signature = 0xfedcba9876543210ULL;
  const std::string expected = "\nRuntime signature: " + std::to_string(signature) +
                               "\n\\[budget at exit: -1\\]";
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::atexit(reportBudgetAtExit);
        // The pending signature (0x1) must not be folded before the stop.
        setCounters(5, signature, 6, 0x1);
        __commit_tls();
        std::fprintf(stderr, "continued after the stop");
      },
      testing::ExitedWithCode(zor::metering::kOutOfFuelExitStatus), expected);
}

TEST(CheckFuel, BudgetReachingZeroContinuesAndBelowZeroStops) {
  __fuel_remaining = 3;
  __check_fuel(3);
  EXPECT_EQ(__fuel_remaining, 0);
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::atexit(reportBudgetAtExit);
        __runtime_signature = 42;
        __fuel_remaining = 0;
        __check_fuel(1);
      },
      testing::ExitedWithCode(87), "\nRuntime signature: 42\n\\[budget at exit: -1\\]");
}

TEST(Counters, StartWithTheirBuiltInValues) {
  // Checked in a freshly started process: other tests of this binary move
  // them, and a forked child would inherit their values.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool fresh = __fuel_remaining == 10000 &&
                           __runtime_signature == zor::metering::kRuntimeSignatureStart &&
                           __curr_memory_usage == 0 && __max_memory_usage == 0 &&
                           __total_memory_usage == 0 && __thread_local_fuel_used == 0 &&
                           __thread_local_runtime_signature == 0;
        std::_Exit(fresh ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(CheckFuelDeathTest, ThreadsRunningOutTogetherStopTheProcessOnce) {
  // Every thread overdraws the budget at the same moment; one signature
  // line is printed and the exit handlers run once.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::atexit(reportBudgetAtExit);
        __runtime_signature = 42;
        __fuel_remaining = 0;
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&start] {
            start.arrive_and_wait();
            __check_fuel(1);
          });
        }
        for (std::thread& t : threads) t.join();
      },
      testing::ExitedWithCode(87), "^\nRuntime signature: 42\n\\[budget at exit: -[0-9]+\\]$");
}
