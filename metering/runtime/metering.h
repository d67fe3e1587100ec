// Metering runtime: the process-wide counters, the per-thread pending
// counters and the two routines that flush them.
//
// Metered code (compiled with the metering pass) adds each basic block's
// charge to __thread_local_fuel_used and xors its signature constant into
// __thread_local_runtime_signature, and calls __commit_tls at every normal
// function exit. Allocator call sites of metered code move the three memory
// counters before calling the allocator.
//
// Invariants: the fuel consumed equals the sum of the charges committed; the
// signature is the start value xor every committed constant, independent of
// commit order. Thread-safety: the pending counters are per thread; the
// process-wide counters are changed only by relaxed atomic read-modify-write
// operations. Lifetime: the process-wide counters live as long as the loaded
// image and are never reset here (the host resets them).
//
// This code is never metered itself. Metered code links it (the plug-in
// carries one copy); a host does not link it and defines none of these
// names, but looks the exported counters up by name in the loaded plug-in.
#pragma once

#include <cstdint>

extern "C" {

// Exported (default visibility): the host sets and reads them.
extern int64_t __fuel_remaining;       // budget; starts at 10000
extern uint64_t __runtime_signature;   // starts at kRuntimeSignatureStart
extern int64_t __curr_memory_usage;    // bytes allocated minus released
extern int64_t __max_memory_usage;     // peak of current, sampled before allocations
extern int64_t __total_memory_usage;   // bytes allocated plus growth by reallocation

// Per thread, not exported; initial-exec TLS. The two are the halves of one
// 16-byte pair (zor::metering::kPendingPair in the pass), fuel first.
extern __attribute__((visibility("hidden"), tls_model("initial-exec"))) __thread int64_t
    __thread_local_fuel_used;
extern __attribute__((visibility("hidden"), tls_model("initial-exec"))) __thread uint64_t
    __thread_local_runtime_signature;

// Flushes this thread's pending fuel (through __check_fuel, when at least
// 1) and then its pending signature (one relaxed atomic xor, when nonzero).
__attribute__((visibility("hidden"))) void __commit_tls();

// Subtracts amount from __fuel_remaining; when the result is below zero,
// prints "\nRuntime signature: <signature>\n" and exits with status 87.
__attribute__((visibility("hidden"))) void __check_fuel(int64_t amount);

}  // extern "C"

namespace zor::metering {
// The built-in starting value of __runtime_signature.
inline constexpr uint64_t kRuntimeSignatureStart = 0x5a4f52'6d65746572ULL;
// Exit status of a fuel stop.
inline constexpr int kOutOfFuelExitStatus = 87;
}  // namespace zor::metering
