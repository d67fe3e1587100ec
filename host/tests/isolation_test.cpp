// Several children served by one loop: each runs once, at most `jobs` at
// a time, and each one's output, records and ending stay its own.
#include "host/src/isolation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

namespace zor::host {
namespace {

// Counters shared by the parent and its children (anonymous shared
// memory, mapped before the children are forked).
struct Shared {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
};

Shared* map_shared() {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Shared;
}

TEST(RunInChildren, EachRunsOnceAndAtMostJobsAtATime) {
  static_assert(std::atomic<int>::is_always_lock_free);
  Shared* shared = map_shared();
  ASSERT_NE(shared, nullptr);
  constexpr size_t kCount = 7, kJobs = 3;
  std::map<size_t, ChildResult> results;
  auto ran = run_in_children(
      kCount, kJobs,
      [&](size_t index, int fd) {
        shared->started.fetch_add(1);
        int now = shared->running.fetch_add(1) + 1;
        int most = shared->most.load();
        while (now > most && !shared->most.compare_exchange_weak(most, now)) {
        }
        // Stay until `jobs` children have run side by side at some point
        // (or give up after ten seconds), so the overlap is certain.
        for (int i = 0; i < 10000 && shared->most.load() < static_cast<int>(kJobs); ++i) usleep(1000);
        std::printf("out %zu\n", index);
        std::fprintf(stderr, "err %zu\n", index);
        write_all(fd, "record " + std::to_string(index));
        shared->running.fetch_sub(1);
        return static_cast<int>(index);
      },
      std::nullopt, [&](size_t index, ChildResult&& r) { results.emplace(index, std::move(r)); });
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(shared->started.load(), static_cast<int>(kCount));
  EXPECT_EQ(shared->most.load(), static_cast<int>(kJobs));
  ASSERT_EQ(results.size(), kCount);
  for (const auto& [index, r] : results) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, static_cast<int>(index));
    EXPECT_EQ(r.out, "out " + std::to_string(index) + "\n");
    EXPECT_EQ(r.err, "err " + std::to_string(index) + "\n");
    EXPECT_EQ(r.records, "record " + std::to_string(index));
  }
  munmap(shared, sizeof(Shared));
}

TEST(RunInChildren, OnlyTheChildPastTheTimeLimitIsKilled) {
  std::map<size_t, ChildResult> results;
  auto ran = run_in_children(
      4, 4,
      [](size_t index, int) {
        if (index == 1) {
          for (;;) pause();
        }
        if (index == 2) std::raise(SIGTERM);
        return 0;
      },
      std::chrono::milliseconds(500), [&](size_t index, ChildResult&& r) { results.emplace(index, std::move(r)); });
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_EQ(results.size(), 4u);
  for (size_t i : {0u, 3u}) {
    EXPECT_TRUE(results[i].exited) << i;
    EXPECT_FALSE(results[i].timed_out) << i;
  }
  EXPECT_TRUE(results[1].timed_out);
  EXPECT_FALSE(results[1].exited);
  EXPECT_EQ(results[1].status, SIGKILL);
  EXPECT_FALSE(results[2].timed_out);
  EXPECT_FALSE(results[2].exited);
  EXPECT_EQ(results[2].status, SIGTERM);
}

TEST(RunInChildren, NoWorkStartsNoChild) {
  bool called = false;
  auto ran = run_in_children(
      0, 2, [](size_t, int) { return 0; }, std::nullopt, [&](size_t, ChildResult&&) { called = true; });
  EXPECT_TRUE(ran.ok());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zor::host
