// Memory form of the reader/writer lock around a 64-bit count that a
// CudaContext shares with the host:
//   offset 0  lock state word (u32)
//   offset 4  writer-notification word (u32)
//   offset 8  poisoned flag (u8)
//   offset 16 the protected u64 (next 8-byte boundary)
// The lock protocol (futex-style) lives with the operations in rwlock.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace gantry {

struct RwLockU64 {
  std::atomic<uint32_t> state{0};
  std::atomic<uint32_t> writer_notify{0};
  std::atomic<uint8_t> poisoned{0};
  uint64_t value = 0;
};

static_assert(offsetof(RwLockU64, state) == 0);
static_assert(offsetof(RwLockU64, writer_notify) == 4);
static_assert(offsetof(RwLockU64, poisoned) == 8);
static_assert(offsetof(RwLockU64, value) == 16);
static_assert(sizeof(RwLockU64) == 24);

}  // namespace gantry
