// Several children served by one loop: each runs once, at most `jobs` at
// a time, and each one's output, records and ending stay its own.
#include "host/src/isolation.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "host/tests/test_support.h"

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
      ChildLimits{}, [&](size_t index, ChildResult&& r) { results.emplace(index, std::move(r)); });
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
      ChildLimits{std::chrono::milliseconds(500)},
      [&](size_t index, ChildResult&& r) { results.emplace(index, std::move(r)); });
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
      0, 2, [](size_t, int) { return 0; }, ChildLimits{}, [&](size_t, ChildResult&&) { called = true; });
  EXPECT_TRUE(ran.ok());
  EXPECT_FALSE(called);
}

// A child that starts a process of its own, which sleeps far longer than
// any test with the child's standard output, error and record pipe open.
// Its process ID comes back as the first record line.
int start_sleeper_then(int fd, bool hang) {
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    sleep(600);
    _exit(0);
  }
  write_all(fd, std::to_string(sleeper) + "\n");
  std::printf("started %d\n", static_cast<int>(sleeper));
  while (hang) pause();
  return 0;
}

pid_t sleeper_of(const ChildResult& r) { return static_cast<pid_t>(std::stol(r.records)); }

TEST(RunInChildren, WhatAChildStartedDiesWithItAndHoldsNothingUp) {
  // The child returns at once; its own child keeps the pipes open. The
  // parent must not wait for it, and must not leave it running.
  const auto start = std::chrono::steady_clock::now();
  auto r = run_in_child([](int fd) { return start_sleeper_then(fd, /*hang=*/false); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300)) << "waited for the sleeper";
  EXPECT_TRUE(r.value().exited);
  EXPECT_EQ(r.value().status, 0);
  EXPECT_NE(r.value().out.find("started "), std::string::npos) << "output written before the end is kept";
  EXPECT_TRUE(testing_support::process_gone(sleeper_of(r.value())));
}

TEST(RunInChildren, ATimeLimitKillsTheChildsWholeGroup) {
  auto r = run_in_child([](int fd) { return start_sleeper_then(fd, /*hang=*/true); },
                        ChildLimits{std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().timed_out);
  EXPECT_EQ(r.value().status, SIGKILL);
  EXPECT_TRUE(testing_support::process_gone(sleeper_of(r.value())));
}

TEST(RunInChildren, AnInterruptOfTheParentKillsTheChildrensGroupsFirst) {
  // The parent is a process of its own here, interrupted as a terminal's
  // Ctrl-C would: the children lead their own groups, which the interrupt
  // does not reach by itself.
  testing_support::ScratchDir dir;
  const std::string pids = dir.file("pids");
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    std::signal(SIGINT, SIG_DFL);
    (void)run_in_child([&](int) {
      const pid_t sleeper = fork();
      if (sleeper == 0) {
        sleep(600);
        _exit(0);
      }
      std::ofstream(pids + ".part") << getpid() << " " << sleeper << "\n";
      std::rename((pids + ".part").c_str(), pids.c_str());
      for (;;) pause();
      return 0;
    });
    _exit(0);  // not reached: the interrupt ends the parent
  }
  pid_t child = -1, sleeper = -1;
  for (int i = 0; i < 1000 && child < 0; ++i) {
    std::ifstream in(pids);
    if (!(in >> child >> sleeper)) {
      child = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GT(child, 0) << "the child never started";
  ASSERT_EQ(::kill(parent, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(testing_support::process_gone(child));
  EXPECT_TRUE(testing_support::process_gone(sleeper));
}

TEST(RunInChildren, OutputBeyondTheCapIsCountedAndDroppedAndTheEndOfStandardOutputKept) {
  constexpr size_t kCap = 4096;
  constexpr size_t kWritten = 300000;
  const std::string last_line = "\nthe very last line\n";
  auto r = run_in_child(
      [&](int fd) {
        std::string bulk(kWritten - last_line.size(), 'x');
        write_all(STDOUT_FILENO, bulk);
        write_all(STDOUT_FILENO, last_line);
        write_all(STDERR_FILENO, std::string(kCap + 1, 'e'));
        write_all(fd, std::string(2 * kWritten, 'r'));  // records are kept whole
        return 0;
      },
      ChildLimits{std::nullopt, kCap});
  ASSERT_TRUE(r.ok()) << r.error();
  const ChildResult& c = r.value();
  EXPECT_EQ(c.out, std::string(kCap, 'x'));
  EXPECT_EQ(c.out_dropped, kWritten - kCap);
  ASSERT_GE(c.out_tail.size(), last_line.size());
  EXPECT_LE(c.out_tail.size(), 4096u);
  EXPECT_EQ(c.out_tail.substr(c.out_tail.size() - last_line.size()), last_line);
  EXPECT_EQ(c.err, std::string(kCap, 'e'));
  EXPECT_EQ(c.err_dropped, 1u);
  EXPECT_EQ(c.records.size(), 2 * kWritten);

  auto small = run_in_child([](int) {
    std::printf("short\n");
    return 0;
  });
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small.value().out, "short\n");
  EXPECT_EQ(small.value().out_dropped, 0u);
  EXPECT_EQ(small.value().out_tail, "");
}

TEST(RunInChildren, AChildReadsNothingFromTheParentsStandardInput) {
  auto r = run_in_child([](int fd) {
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    write_all(fd, std::to_string(got));
    return 0;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().records, "0");  // end of file: /dev/null
}

}  // namespace
}  // namespace zor::host
