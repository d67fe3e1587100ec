/*
 * Gives the four counters their storage, with C linkage so that their symbol names stay unmangled,
 * and implements the updates that are not inline. The signature counter is only defined here;
 * charge_gpu_call in the header changes it.
 */
#include "gantry/src/lib/rtsig_fuel.h"

extern "C" {
__attribute__((visibility("default"))) uint64_t __gantry_fuel_used = 0;
__attribute__((visibility("default"))) uint64_t __gantry_runtime_signature = 0;
__attribute__((visibility("default"))) uint64_t __gantry_host_memory_used = 0;
__attribute__((visibility("default"))) uint64_t __gantry_device_memory_used = 0;
}

namespace gantry {

uint64_t RTSigFuel::take_fuel_used() {
  // A separate load and store could lose fuel charged by another thread in between.
  return __atomic_exchange_n(&__gantry_fuel_used, uint64_t{0}, __ATOMIC_RELAXED);
}

void RTSigFuel::add_host_memory_used(uint64_t bytes) {
  __atomic_fetch_add(&__gantry_host_memory_used, bytes, __ATOMIC_RELAXED);
}

void RTSigFuel::remove_host_memory_used(uint64_t bytes) {
  __atomic_fetch_sub(&__gantry_host_memory_used, bytes, __ATOMIC_RELAXED);
}

void RTSigFuel::add_device_memory_used(uint64_t bytes) {
  __atomic_fetch_add(&__gantry_device_memory_used, bytes, __ATOMIC_RELAXED);
}

void RTSigFuel::remove_device_memory_used(uint64_t bytes) {
  __atomic_fetch_sub(&__gantry_device_memory_used, bytes, __ATOMIC_RELAXED);
}

}  // namespace gantry
