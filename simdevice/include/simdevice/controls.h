// Test controls of the simulated CUDA driver (lib/simdevice/libcuda.so).
//
// Besides the driver entry points, the simulated device exports these C
// functions so that tests can steer and observe it. Tests look them up with
// dlsym on the driver's handle (the GPU layer opens the driver itself), for
// example:
//   auto fail = reinterpret_cast<decltype(&simdevice_fail_call)>(
//       dlsym(handle, "simdevice_fail_call"));
//
// All controls are thread-safe; they take the same locks as the driver
// entry points, so a control call never sees a driver call half done. Settings
// and faults are process-wide and stay until changed or reset; handles of
// live driver objects are never touched by a control.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Fault injection ------------------------------------------------------
// Makes a call of the entry point `name` return `status` without doing
// anything else. nth = 1 fails the next call, nth = k the k-th call from
// now; the fault is then used up. nth = 0 fails every call until cleared.
// Several faults may be armed for one name; each counts calls on its own.
// Returns 0, or -1 when `name` is not a driver entry point or status is 0.
int simdevice_fail_call(const char* name, uint64_t nth, int status);
// Disarms every fault of `name` (or of all entry points for NULL).
void simdevice_clear_faults(const char* name);

// ---- Call log -------------------------------------------------------------
// When enabled, every driver entry-point call is appended in call order,
// including calls failed by an injected fault. Starts disabled.
void simdevice_call_log_enable(int enabled);
void simdevice_call_log_clear(void);
size_t simdevice_call_log_size(void);
// Name of entry i (a static string), or NULL when i is out of range.
const char* simdevice_call_log_name(size_t i);
// First argument of entry i as a 64-bit value (a pointer's address, an
// integer's value; 0 for entry points without arguments or out of range).
uint64_t simdevice_call_log_arg(size_t i);
// Number of logged calls of `name`.
size_t simdevice_call_log_count(const char* name);

// ---- Ledger of live driver objects --------------------------------------
// The ledger first waits for all work queued on streams (so a
// stream-ordered free that has been queued is counted as done).
typedef struct simdevice_ledger {
  uint64_t allocations;       // live device allocations (incl. managed)
  uint64_t allocation_bytes;  // their requested bytes
  uint64_t host_allocations;  // live page-locked host allocations
  uint64_t events;
  uint64_t streams;           // created streams (not the default stream)
  uint64_t modules;
  uint64_t contexts;          // outstanding primary-context retains, all devices
} simdevice_ledger;
void simdevice_get_ledger(simdevice_ledger* out);

// ---- Settings ------------------------------------------------------------
// Device memory each device reports (cuDeviceTotalMem_v2, cuMemGetInfo_v2)
// and allocations may use in total. Default 8 GiB.
void simdevice_set_device_memory_size(uint64_t bytes);
// Name every device reports (default "Zor Simulated Device").
// cuDeviceGetName copies it as strncpy does: with its NUL when it is
// shorter than the caller's buffer, otherwise filling the buffer with no
// terminator. Returns 0, or -1 for NULL.
int simdevice_set_device_name(const char* name);
// Overrides one device attribute for every device (e.g. 115, memory pools
// supported, default 1; 75, compute capability major, default 8).
// Returns 0, or -1 for an attribute id the driver does not define.
int simdevice_set_attribute(int attribute, int value);
// Number of devices (default 1; 0 makes cuInit report no device).
// Returns 0, or -1 for a negative count or one above 16.
int simdevice_set_device_count(int count);
// Worker threads that run the blocks of a launch, clamped to 1..64. The
// default is the environment variable ZOR_SIMDEVICE_THREADS when it holds
// a whole number, otherwise the machine's hardware concurrency (both
// clamped, read once when the device is first used). The result of a
// launch of a kernel whose threads each write their own outputs does not
// depend on it. The device reports as many multiprocessors (attribute 16)
// unless that attribute is overridden.
void simdevice_set_launch_threads(int threads);
// ---- Streams --------------------------------------------------------------
// How work queued on streams (kernels, async copies and fills, stream-ordered
// frees, event records, host functions) runs:
//   SIMDEVICE_STREAMS_ASYNC: on the device's worker threads, in stream order,
//     concurrently with the host and with other streams; synchronising calls
//     wait for it. A thread that waits runs the queue's next task itself
//     when no worker has started it yet.
//   SIMDEVICE_STREAMS_INLINE: on the calling thread before the call returns
//     (one valid schedule, for debugging).
// The default is the environment variable ZOR_SIMDEVICE_STREAMS ("inline"
// or "async"), otherwise async. Changing it first waits for queued work.
// Returns 0, or -1 for another value.
#define SIMDEVICE_STREAMS_ASYNC 0
#define SIMDEVICE_STREAMS_INLINE 1
int simdevice_set_stream_mode(int mode);
int simdevice_get_stream_mode(void);
// Schedule perturbation (asynchronous mode): with a nonzero seed, queued
// tasks run one at a time, each held back 0.5 to 2.5 ms, the next picked
// among the ready streams at random, and about one submission in four
// waits until its task has run; the delays and choices follow from the
// seed. Stream order, events and the default stream's rules still hold,
// so a correct program gives the same result; one that reads results
// without synchronising sees them missing. 0 turns it off. The default is
// ZOR_SIMDEVICE_PERTURB when it holds a whole number, otherwise 0.
void simdevice_set_perturbation(uint64_t seed);

// ---- Checking mode -------------------------------------------------------
// When on, the device checks what a GPU would let pass silently (launches
// that go wrong fail with a report on standard error) and reports, on
// standard error, device memory still allocated when its context is
// destroyed (the last release of a primary context), one line per
// allocation with its address and size. The default is on when the
// environment variable ZOR_SIMDEVICE_CHECK is set to anything but "" or
// "0".
void simdevice_set_check_mode(int enabled);
int simdevice_get_check_mode(void);

// Restores every setting above to its default and clears faults and the
// call log (disabling it). Live objects are kept.
void simdevice_reset_controls(void);

#ifdef __cplusplus
}
#endif
