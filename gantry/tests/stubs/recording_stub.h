// A recording stand-in for one NVIDIA library, for tests.
//
// A stand-in (cuBLAS, cuBLASLt, cuRAND, NVRTC) exports every entry point of
// its library's table. Each call is counted, its arguments are recorded as
// 64-bit words (integers sign-extended, pointers as addresses, other
// values by their bits), both as the entry point's last arguments
// and in one log of all calls in order; the call writes the outputs the
// library's stand-in fills in (its Outputs) and returns the status set for
// that entry point, 0 unless a test sets another. Entry points returning a
// text return "stub".
//
// A stand-in's source defines its Outputs (see NoOutputs) and
// reset_library(), then expands its table through recording_stub.inc:
//
//   #define ZOR_STUB_TABLE "gantry/src/curand/sys/curand.def"
//   #define ZOR_CURAND(ret, name, params, args) ZOR_STUB_ENTRY(ret, name, params, args)
//   #include "gantry/tests/stubs/recording_stub.inc"
//   #undef ZOR_CURAND
//
// Its library target also compiles recording_stub.cpp, which exports the
// controls tests look up with dlsym (stub_controls.h): zor_stub_calls,
// zor_stub_last_arg, zor_stub_set_status, zor_stub_reset, zor_stub_log_size,
// zor_stub_log_name and zor_stub_log_arg.
// Thread-safety: entry points may be called from many threads at once
// (counts and last arguments are relaxed atomics, the log takes a lock);
// the controls are for a test's own thread between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace gantry::testing::stub {

inline constexpr int kMaxArgs = 24;

struct Entry {
  const char* name;
  std::atomic<int> calls{0};
  std::atomic<int> status{0};
  uint64_t last[kMaxArgs] = {};
};

// The stand-in's entry points, in table order (recording_stub.inc).
std::span<Entry> entries();
// Puts back the stand-in's own settings (its extra controls) at
// zor_stub_reset; defined by each stand-in.
void reset_library();

// The entry point named `name`, or null.
Entry* find(const char* name);
// Appends one call to the log.
void log_call(const char* name, const uint64_t* words, int count);

template <class T>
uint64_t word(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(reinterpret_cast<const void*>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    uint64_t bits = 0;
    static_assert(sizeof(T) <= sizeof(bits));
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
  }
}

// Outputs of a stand-in that writes none. A stand-in's Outputs derives from
// it (`using NoOutputs::fill;`) and adds one static fill overload per
// parameter list whose outputs it writes.
struct NoOutputs {
  template <class... A>
  static void fill(A...) {}
};

template <class R, class Outputs, class... A>
R on_call(Entry& e, A... a) {
  constexpr int kCount = sizeof...(A) < kMaxArgs ? static_cast<int>(sizeof...(A)) : kMaxArgs;
  const uint64_t words[] = {word(a)..., 0};
  for (int i = 0; i < kCount; ++i) __atomic_store_n(&e.last[i], words[i], __ATOMIC_RELAXED);
  Outputs::fill(a...);
  log_call(e.name, words, kCount);
  e.calls.fetch_add(1, std::memory_order_relaxed);
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return "stub";
  } else {
    return static_cast<R>(e.status.load(std::memory_order_relaxed));
  }
}

}  // namespace gantry::testing::stub
