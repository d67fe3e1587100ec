// The futex reader/writer lock over the shared RwLockU64 form.
#include "gantry/src/sync/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gantry::sync {
namespace {

// Four writers adding 2 in each of 20000 rounds must leave 160000, so a lost update shows in the
// total as well as in an odd value seen by a reader.
TEST(RwLock, WritersExcludeEachOtherAndReaders) {
  RwLockU64 lock;
  constexpr int kWriters = 4, kReaders = 4, kRounds = 20000;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WriteGuard g(lock);
        // Two steps under the lock: a reader must never see the odd value.
        g.value() += 1;
        g.value() += 1;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReadGuard g(lock);
        if (g.value() % 2 != 0) torn = true;
      }
    });
  }
  // The joins come first because the checks below read the lock's value directly, without a guard.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(lock.value, uint64_t{2} * kWriters * kRounds);
  EXPECT_EQ(lock.state.load(), 0u) << "lock word not back to unlocked";
}

TEST(RwLock, ReadersShareTheLock) {
  RwLockU64 lock;
  lock.value = 7;
  ReadGuard a(lock);
  ReadGuard b(lock);  // would deadlock if readers excluded each other
  EXPECT_EQ(a.value() + b.value(), 14u);
  // The state word counts the readers inside, one for each live ReadGuard.
  EXPECT_EQ(lock.state.load(), 2u);
}

TEST(RwLock, WriterWaitsForTheReaderAndIsWoken) {
  RwLockU64 lock;
  std::atomic<bool> wrote{false};
  std::thread writer;
  {
    ReadGuard r(lock);
    // The thread object is declared outside this block so that the read guard can be dropped while
    // the writer is still running.
    writer = std::thread([&] {
      WriteGuard g(lock);
      g.value() = 5;
      wrote = true;
    });
    // Give the writer time to block on the lock.
    for (int i = 0; i < 100 && (lock.state.load() & (1u << 31)) == 0; ++i) {
      // The wait ends once bit 31 is set, or after 100 sleeps; the checks below hold even if the
      // writer has not reached the lock by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(wrote.load());
  }
  // The read guard is gone here. If its release failed to let the writer in, this join would hang.
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(lock.value, 5u);
}

TEST(RwLock, PanicWhileWritingPoisonsReadingDoesNot) {
  RwLockU64 lock;
  try {
    ReadGuard r(lock);
    throw std::runtime_error("reader fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.poisoned.load(), 0);
  try {
    WriteGuard w(lock);
    w.value() = 1;
    // The guard is destroyed while this exception unwinds, and that is what marks the lock as
    // poisoned.
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.poisoned.load(), 1);
  // Poisoning does not block later users: the guard is still granted, reports the flag and shows
  // the value written before the throw.
  ReadGuard after(lock);
  EXPECT_TRUE(after.poisoned());
  EXPECT_EQ(after.value(), 1u);
}

TEST(RwLock, GuardMadeDuringUnwindingDoesNotPoisonByItself) {
  RwLockU64 lock;
  struct Cleanup {
    RwLockU64* l;
    ~Cleanup() {
      // An exception is already in flight when this guard is made, so its mere presence at
      // destruction must not count as a failed write.
      WriteGuard g(*l);  // created and dropped while unwinding
      g.value() = 3;
    }
  };
  try {
    Cleanup c{&lock};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.poisoned.load(), 0);
  EXPECT_EQ(lock.value, 3u);
}

}  // namespace
}  // namespace gantry::sync
