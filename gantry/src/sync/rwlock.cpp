/*
 * Takes the lock with one compare-exchange when it is free, and otherwise enters a loop that spins
 * briefly, sets a waiting bit and sleeps on a futex. Unlocking subtracts the holder's share and,
 * if needed, calls wake_writer_or_readers. A woken thread is not handed the lock and must compete
 * again. Taking the lock is an acquire and dropping it a release, which orders access to the
 * protected value; other operations on state are relaxed.
 */
#include "gantry/src/sync/rwlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "support/panic.h"

namespace gantry::sync {
namespace {

constexpr uint32_t kReadLocked = 1;
constexpr uint32_t kMask = (1u << 30) - 1;
constexpr uint32_t kWriteLocked = kMask;
// One below the write-locked value, so a full reader count cannot be mistaken for a writer.
constexpr uint32_t kMaxReaders = kMask - 1;
constexpr uint32_t kReadersWaiting = 1u << 30;
constexpr uint32_t kWritersWaiting = 1u << 31;

// The kernel's futex word is 32 bits, and word() casts the atomic to one.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

bool is_unlocked(uint32_t s) { return (s & kMask) == 0; }
bool is_write_locked(uint32_t s) { return (s & kMask) == kWriteLocked; }
bool readers_waiting(uint32_t s) { return (s & kReadersWaiting) != 0; }
bool writers_waiting(uint32_t s) { return (s & kWritersWaiting) != 0; }
// A readers bit on a free lock means an unlocker is still deciding whom to wake, so new readers
// hold back until it is cleared.
bool is_read_lockable(uint32_t s) {
  return (s & kMask) < kMaxReaders && !readers_waiting(s) && !writers_waiting(s);
}

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while *a == expected (spurious wake-ups are fine: callers loop).
void futex_wait(std::atomic<uint32_t>& a, uint32_t expected) {
  syscall(SYS_futex, word(a), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, nullptr,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}
// Wakes one waiter; true when one was woken.
bool futex_wake_one(std::atomic<uint32_t>& a) {
  return syscall(SYS_futex, word(a), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1) > 0;
}
void futex_wake_all(std::atomic<uint32_t>& a) {
  syscall(SYS_futex, word(a), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX);
}

template <class F>
uint32_t spin_until(RwLockU64& l, F done) {
  // At most 100 pauses and 101 loads. The state returned may still fail done, so callers test it
  // again.
  for (int spin = 100;; --spin) {
    uint32_t s = l.state.load(std::memory_order_relaxed);
    if (done(s) || spin == 0) return s;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

uint32_t spin_read(RwLockU64& l) {
  return spin_until(l, [](uint32_t s) {
    return !is_write_locked(s) || readers_waiting(s) || writers_waiting(s);
  });
}
uint32_t spin_write(RwLockU64& l) {
  return spin_until(l, [](uint32_t s) { return is_unlocked(s) || writers_waiting(s); });
}

bool wake_writer(RwLockU64& l) {
  // Bumped before the wake, so a writer that read the old number but is not yet asleep returns
  // from its futex wait at once.
  l.writer_notify.fetch_add(1, std::memory_order_release);
  return futex_wake_one(l.writer_notify);
}

// Called by the last unlocker when someone waits: a writer first, else
// all readers.
void wake_writer_or_readers(RwLockU64& l, uint32_t s) {
  if (s == kWritersWaiting) {
    // A failed exchange reloads s. If a reader has just set its bit, 0x80000000 becomes 0xc0000000
    // and the next case handles it.
    if (l.state.compare_exchange_strong(s, 0, std::memory_order_relaxed)) {
      wake_writer(l);
      return;
    }
  }
  if (s == (kReadersWaiting | kWritersWaiting)) {
    // Failure means another thread took the lock, and its unlock will do the waking. On success
    // the readers bit stays, so sleeping readers are not forgotten.
    if (!l.state.compare_exchange_strong(s, kReadersWaiting, std::memory_order_relaxed)) return;
    if (wake_writer(l)) return;
    // No writer was asleep, so the readers are woken instead.
    s = kReadersWaiting;
  }
  if (s == kReadersWaiting) {
    if (l.state.compare_exchange_strong(s, 0, std::memory_order_relaxed)) futex_wake_all(l.state);
  }
}

void read_contended(RwLockU64& l) {
  uint32_t s = spin_read(l);
  for (;;) {
    if (is_read_lockable(s)) {
      if (l.state.compare_exchange_weak(s, s + kReadLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((s & kMask) == kMaxReaders) zor::panic("too many active read locks on RwLock");
    if (!readers_waiting(s)) {
      if (!l.state.compare_exchange_strong(s, s | kReadersWaiting, std::memory_order_relaxed)) {
        continue;
      }
    }
    // The kernel compares state with this value before sleeping, so a change since the exchange
    // prevents the sleep.
    futex_wait(l.state, s | kReadersWaiting);
    s = spin_read(l);
  }
}

void write_contended(RwLockU64& l) {
  uint32_t s = spin_write(l);
  uint32_t other_writers_waiting = 0;
  for (;;) {
    if (is_unlocked(s)) {
      if (l.state.compare_exchange_weak(s, s | kWriteLocked | other_writers_waiting,
                                        std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (!writers_waiting(s)) {
      if (!l.state.compare_exchange_strong(s, s | kWritersWaiting, std::memory_order_relaxed)) {
        continue;
      }
    }
    // From here on we are (one of) the waiting writers; keep the bit set
    // when we take the lock, since others may still wait.
    other_writers_waiting = kWritersWaiting;
    // The number must be read before state is checked again. Read afterwards, it could already
    // include the wake meant for this thread, which would then sleep through it.
    uint32_t seq = l.writer_notify.load(std::memory_order_acquire);
    s = l.state.load(std::memory_order_relaxed);
    if (is_unlocked(s) || !writers_waiting(s)) continue;
    futex_wait(l.writer_notify, seq);
    s = spin_write(l);
  }
}

}  // namespace

void read_lock(RwLockU64& l) {
  uint32_t s = l.state.load(std::memory_order_relaxed);
  if (!is_read_lockable(s) ||
      !l.state.compare_exchange_weak(s, s + kReadLocked, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    read_contended(l);
  }
}

void read_unlock(RwLockU64& l) {
  // fetch_sub returns the old word, so the share is subtracted again: 0x80000001 gives 0x80000000,
  // the last reader leaving a waiting writer. Readers alone need no test, as they sleep only
  // behind a writer.
  uint32_t s = l.state.fetch_sub(kReadLocked, std::memory_order_release) - kReadLocked;
  if (is_unlocked(s) && writers_waiting(s)) wake_writer_or_readers(l, s);
}

void write_lock(RwLockU64& l) {
  uint32_t expected = 0;
  if (!l.state.compare_exchange_weak(expected, kWriteLocked, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    write_contended(l);
  }
}

void write_unlock(RwLockU64& l) {
  uint32_t s = l.state.fetch_sub(kWriteLocked, std::memory_order_release) - kWriteLocked;
  if (writers_waiting(s) || readers_waiting(s)) wake_writer_or_readers(l, s);
}

}  // namespace gantry::sync
