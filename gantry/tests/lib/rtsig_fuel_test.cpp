// The GPU counters and the RTSigFuel operations.
#include "gantry/src/lib/rtsig_fuel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace gantry {
namespace {

// Checks the process-wide counters of the GPU layer: fuel used, host and device bytes, and a
// signature. A charge adds to the fuel and folds a constant into the signature by XOR, taking the
// fuel returns it and sets it back to zero, and the byte counters move by paired add and remove
// calls. These globals outlive a single test, so the tests drain the fuel first or compare with a
// starting value. They are read through atomic loads, since other threads may update them.
uint64_t load(const uint64_t& counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

TEST(RTSigFuel, TakeReturnsTheChargesOnceAndResets) {
  (void)RTSigFuel::take_fuel_used();
  detail::charge_gpu_call(5, 0);
  // Larger than 32 bits can hold, so a counter or parameter cut to 32 bits would show up in the
  // sum.
  detail::charge_gpu_call(5000000000ull, 0);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 5000000005ull);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 0u);
  EXPECT_EQ(load(__gantry_fuel_used), 0u);
}

TEST(RTSigFuel, ChargesWrapModulo64Bits) {
  (void)RTSigFuel::take_fuel_used();
  detail::charge_gpu_call(UINT64_MAX, 0);
  detail::charge_gpu_call(3, 0);
  // 2^64 - 1 + 3 leaves 2 modulo 2^64.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 2u);
}

TEST(RTSigFuel, MemoryCountersMoveAndWrap) {
  struct Counter {
    const char* name;
    uint64_t* value;
    void (*add)(uint64_t);
    void (*remove)(uint64_t);
  };
  for (Counter c : {Counter{"host", &__gantry_host_memory_used, RTSigFuel::add_host_memory_used,
                            RTSigFuel::remove_host_memory_used},
                    Counter{"device", &__gantry_device_memory_used, RTSigFuel::add_device_memory_used,
                            RTSigFuel::remove_device_memory_used}}) {
    SCOPED_TRACE(c.name);
    const uint64_t start = load(*c.value);
    c.add(1000);
    EXPECT_EQ(load(*c.value), start + 1000);
    c.remove(1000);
    EXPECT_EQ(load(*c.value), start);
    // Removing one more than is there gives -1, which is UINT64_MAX. Adding the same amount wraps
    // back, so the counter leaves the test as it was.
    c.remove(start + 1);  // below zero wraps
    EXPECT_EQ(load(*c.value), UINT64_MAX);
    c.add(start + 1);
    EXPECT_EQ(load(*c.value), start);
  }
}

TEST(RTSigFuel, SignatureFoldIsAnXorOfTheConstants) {
  const uint64_t start = load(__gantry_runtime_signature);
  detail::charge_gpu_call(0, 0x1234);
  detail::charge_gpu_call(0, 0xff00);
  EXPECT_EQ(load(__gantry_runtime_signature), start ^ 0x1234 ^ 0xff00);
  // XOR with the same constant twice cancels, which checks the fold and restores the global
  // signature.
  detail::charge_gpu_call(0, 0x1234);
  detail::charge_gpu_call(0, 0xff00);
  EXPECT_EQ(load(__gantry_runtime_signature), start);
}

TEST(RTSigFuel, ConcurrentUpdatesLoseNothing) {
  (void)RTSigFuel::take_fuel_used();
  const uint64_t dev = load(__gantry_device_memory_used);
  const uint64_t sig = load(__gantry_runtime_signature);
  constexpr int kThreads = 8, kOps = 20000;
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &taken] {
      for (int i = 0; i < kOps; ++i) {
        // Each thread folds its own constant 20000 times, an even number, so every constant
        // cancels in the end if no update is lost.
        detail::charge_gpu_call(3, 0xabcdefull + t);
        RTSigFuel::add_device_memory_used(7);
        // Takes race with charges from the other threads. Each charge must land in exactly one
        // take, either here or in the last one after the joins, for a total of 3 * 8 * 20000 =
        // 480000.
        if (i % 100 == 0) taken.fetch_add(RTSigFuel::take_fuel_used());
        RTSigFuel::remove_device_memory_used(7);
      }
    });
  }
  for (auto& th : threads) th.join();
  taken.fetch_add(RTSigFuel::take_fuel_used());
  EXPECT_EQ(taken.load(), uint64_t{3} * kThreads * kOps);
  EXPECT_EQ(load(__gantry_device_memory_used), dev);
  EXPECT_EQ(load(__gantry_runtime_signature), sig) << "each constant was folded an even number of times";
}

TEST(SignatureOf, FixedAtBuildTimeAndDistinguishesNames) {
  constexpr uint64_t a = detail::signature_of("cublasSgemm_v2");
  constexpr uint64_t b = detail::signature_of("cublasSgemm_v2_64");
  // Compiles only if the hash can be evaluated at build time.
  static_assert(a != 0 && b != 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(detail::signature_of(""), 0xcbf29ce484222325ull);  // FNV-1a offset basis
  EXPECT_EQ(detail::signature_of("a"), 0xaf63dc4c8601ec8cull);  // published FNV-1a 64 test vector
}

}  // namespace
}  // namespace gantry
