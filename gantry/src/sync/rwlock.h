// A futex-based reader/writer lock over the shared RwLockU64 form, with
// poisoning.
//
// The lock word protocol: the low 30 bits of `state` count readers, the
// value 0x3fffffff (all 30 bits) means write-locked; bit 30 says readers are
// waiting, bit 31 that writers are waiting. Writers sleep on
// `writer_notify` (a sequence number bumped for every writer wake-up),
// readers on `state`. Waiting writers are preferred: a new reader does not
// get in while a writer waits.
//
// Poisoning: a write guard that is destroyed while an exception unwinds
// through its scope (a panic while holding the lock) sets `poisoned`.
// Later guards still get the lock, but report poisoned() so the caller can
// refuse the value. Read guards never poison.
//
// Thread-safety: any number of threads; the protected value may only be
// touched through a guard. Lifetime: a guard borrows the lock and must not
// outlive it.
#pragma once

#include <cstdint>
#include <exception>

#include "gantry/src/sync/rwlock_layout.h"

namespace gantry::sync {

void read_lock(RwLockU64& lock);
void read_unlock(RwLockU64& lock);
void write_lock(RwLockU64& lock);
void write_unlock(RwLockU64& lock);

class ReadGuard {
 public:
  explicit ReadGuard(RwLockU64& lock) : lock_(&lock) {
    read_lock(lock);
    poisoned_ = lock.poisoned.load(std::memory_order_relaxed) != 0;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { read_unlock(*lock_); }

  bool poisoned() const { return poisoned_; }
  uint64_t value() const { return lock_->value; }

 private:
  RwLockU64* lock_;
  bool poisoned_;
};

class WriteGuard {
 public:
  explicit WriteGuard(RwLockU64& lock)
      : lock_(&lock), exceptions_at_entry_(std::uncaught_exceptions()) {
    write_lock(lock);
    poisoned_ = lock.poisoned.load(std::memory_order_relaxed) != 0;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) {
      lock_->poisoned.store(1, std::memory_order_relaxed);
    }
    write_unlock(*lock_);
  }

  bool poisoned() const { return poisoned_; }
  uint64_t& value() { return lock_->value; }

 private:
  RwLockU64* lock_;
  int exceptions_at_entry_;
  bool poisoned_;
};

}  // namespace gantry::sync
