// The metering runtime. One translation unit, so that linking the archive
// pulls in all of it. Compiled without the metering pass: nothing here is
// metered.
#include "metering/runtime/metering.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#define ZOR_EXPORT __attribute__((visibility("default")))

extern "C" {

ZOR_EXPORT int64_t __fuel_remaining = 10000;
ZOR_EXPORT uint64_t __runtime_signature = zor::metering::kRuntimeSignatureStart;
ZOR_EXPORT int64_t __curr_memory_usage = 0;
ZOR_EXPORT int64_t __max_memory_usage = 0;
ZOR_EXPORT int64_t __total_memory_usage = 0;

}  // extern "C"

// The two pending counters, side by side in one 16-byte thread-local pair:
// __zor_pending_counters is the pair, as metered code addresses it (one
// thread-local offset for both), and the two counters of the header are its
// halves, fuel first. Defined in assembly, which alone can give one storage
// three names; one section fragment keeps the three together.
asm(R"(
  .section .tbss,"awT",%nobits
  .balign 16
  .globl __zor_pending_counters
  .hidden __zor_pending_counters
  .type __zor_pending_counters, %tls_object
  .size __zor_pending_counters, 16
  .globl __thread_local_fuel_used
  .hidden __thread_local_fuel_used
  .type __thread_local_fuel_used, %tls_object
  .size __thread_local_fuel_used, 8
  .globl __thread_local_runtime_signature
  .hidden __thread_local_runtime_signature
  .type __thread_local_runtime_signature, %tls_object
  .size __thread_local_runtime_signature, 8
__zor_pending_counters:
__thread_local_fuel_used:
  .zero 8
__thread_local_runtime_signature:
  .zero 8
  .previous
)");

extern "C" {

void __check_fuel(int64_t amount) {
  std::atomic_ref<int64_t> fuel(__fuel_remaining);
  // Wrapping arithmetic, as the atomic subtraction itself wraps.
  const int64_t left = static_cast<int64_t>(
      static_cast<uint64_t>(fuel.fetch_sub(amount, std::memory_order_relaxed)) -
      static_cast<uint64_t>(amount));
  if (left < 0) {
    // One thread stops the process. exit() must not run on two threads at
    // once (each would run the exit handlers, freeing their list twice),
    // and the host reads exactly one signature line; a thread that runs
    // out while another is already stopping waits for the process to end.
    static std::atomic<bool> stopping{false};
    if (stopping.exchange(true, std::memory_order_relaxed)) {
      for (;;) pause();
    }
    const uint64_t signature =
        std::atomic_ref<uint64_t>(__runtime_signature).load(std::memory_order_relaxed);
    std::printf("\nRuntime signature: %lu\n", static_cast<unsigned long>(signature));
    // The normal exit, so that exit handlers run and stdout is flushed.
    std::exit(zor::metering::kOutOfFuelExitStatus);
  }
}

void __commit_tls() {
  // Fuel first: a stop inside __check_fuel leaves this thread's pending
  // signature unfolded.
  const int64_t pending_fuel = __thread_local_fuel_used;
  if (pending_fuel >= 1) {
    __check_fuel(pending_fuel);
    __thread_local_fuel_used = 0;
  }
  const uint64_t pending_signature = __thread_local_runtime_signature;
  if (pending_signature != 0) {
    std::atomic_ref<uint64_t>(__runtime_signature)
        .fetch_xor(pending_signature, std::memory_order_relaxed);
    __thread_local_runtime_signature = 0;
  }
}

}  // extern "C"
