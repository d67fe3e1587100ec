// The GPU layer's metering counters and the RTSigFuel operations on them.
//
// Four exported 64-bit counters, zero when the library is loaded:
//   __gantry_fuel_used           fuel charged by metered GPU-library calls,
//                                taken (reset to 0) by take_fuel_used
//   __gantry_runtime_signature   xor of the signature constants of all
//                                metered calls; never reset here
//   __gantry_host_memory_used    host bytes held by the GPU layer
//   __gantry_device_memory_used  bytes of tracked device allocations
// Each is a plain 8-byte datum (the host reads it by symbol) that is only
// ever changed by a single relaxed atomic read-modify-write, wrapping modulo
// 2^64. Thread-safety: every operation is safe from any thread, lock-free
// and unordered against other memory.
//
// The definitions live in the `gantry_counters` object library, which the
// plug-in carries and exports; anything else that links `gantry` (tests,
// executables) links `gantry_counters` as well.
#pragma once

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) extern uint64_t __gantry_fuel_used;
__attribute__((visibility("default"))) extern uint64_t __gantry_runtime_signature;
__attribute__((visibility("default"))) extern uint64_t __gantry_host_memory_used;
__attribute__((visibility("default"))) extern uint64_t __gantry_device_memory_used;
}

namespace gantry {

struct RTSigFuel {
  RTSigFuel() = delete;

  // Exchanges __gantry_fuel_used with 0 and returns what it held.
  static uint64_t take_fuel_used();
  // Wrapping add / subtract on __gantry_host_memory_used.
  static void add_host_memory_used(uint64_t bytes);
  static void remove_host_memory_used(uint64_t bytes);
  // Wrapping add / subtract on __gantry_device_memory_used.
  static void add_device_memory_used(uint64_t bytes);
  static void remove_device_memory_used(uint64_t bytes);
};

namespace detail {

// The two counter updates that open every metered entry-point wrapper:
// charge the fuel, then fold the entry point's signature constant. Inline so
// a metered call costs the two atomic operations and nothing more; used only
// by the (unmetered) wrappers.
inline void charge_gpu_call(uint64_t fuel, uint64_t signature) {
  __atomic_fetch_add(&__gantry_fuel_used, fuel, __ATOMIC_RELAXED);
  __atomic_fetch_xor(&__gantry_runtime_signature, signature, __ATOMIC_RELAXED);
}

// A 64-bit FNV-1a hash, used to fix each entry point's signature constant
// from its name when the library is built.
constexpr uint64_t signature_of(const char* name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (; *name != '\0'; ++name) {
    h ^= static_cast<unsigned char>(*name);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace detail
}  // namespace gantry
