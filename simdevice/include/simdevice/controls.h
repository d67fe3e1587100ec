// Test controls of the simulated CUDA driver (lib/simdevice/libcuda.so).
//
// Besides the driver entry points, the simulated device exports these C
// functions so that tests can steer and observe it. Tests look them up with
// dlsym on the driver's handle (the GPU layer opens the driver itself), for
// example:
//   auto fail = reinterpret_cast<decltype(&simdevice_fail_call)>(
//       dlsym(handle, "simdevice_fail_call"));
//
// All controls are thread-safe; they share one lock with the driver entry
// points, so a control call never sees a driver call half done. Settings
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
// Restores every setting above to its default and clears faults and the
// call log (disabling it). Live objects are kept.
void simdevice_reset_controls(void);

#ifdef __cplusplus
}
#endif
