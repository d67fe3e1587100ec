// The driver shared by the metering benchmark's workloads. Each workload
// defines run_workload(size); the driver calls it once, timing the call,
// and prints what it computed and, in a metered build, the fuel it
// consumed and the signature it left:
//
//   checksum <n>      the same in every build of the workload
//   seconds <t>       wall time of the call (steady clock)
//   fuel <n>          metered builds only: budget before minus after
//   signature <n>     metered builds only: __runtime_signature after
//
// The driver is compiled plainly in every build (it sets and reads the
// meters, which metered code may not name); run_workload is kept out of
// line, so its exit commits everything it charged before the driver reads
// the counters.
#pragma once

#include <cstdint>

// A deterministic stream of pseudo-random numbers (64-bit LCG, high bits),
// so that every build and every run sees the same data.
struct BenchRandom {
  uint64_t state;
  explicit BenchRandom(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 32);
  }
};

extern "C" __attribute__((noinline)) uint64_t run_workload(uint64_t size);
