// How the threads of a block run on the simulated device.
//
// A kernel module's block runner (kernels/zor_kernel.h) calls the thread
// bodies of a block one after another on the worker that runs the block.
// As long as no thread reaches a barrier or a warp operation that is all
// there is: no fiber, no switch. The first barrier or warp operation turns
// the block into fibers: the thread that reached it keeps the worker's own
// stack, every later thread gets a fiber stack of its own, and threads
// switch at each barrier and warp operation (round robin in thread order).
// All fibers of a block run on one worker, so the module's thread-local
// storage of that worker (where `__shared__` variables live) is the
// block's shared memory.
//
// A block whose threads cannot all go on (threads waiting at different
// barriers in the checking mode, a thread that exits while others wait at a
// barrier, threads waiting for a warp operation that lanes will never
// reach) fails the launch with CUDA_ERROR_LAUNCH_FAILED and a report on
// standard error. The threads still suspended are dropped; the one running
// on the worker's stack, if it is suspended, runs on with every barrier and
// warp operation returning at once, so nothing hangs.
//
// ---- For checking code (instrumentation hooks) ----------------------------
//
// While a kernel runs, code on the worker's OS thread can ask which GPU
// thread is running (current_gpu_thread) and fail the launch with a status
// and a report (fail_launch). Both are cheap enough for every instrumented
// access: current_gpu_thread reads a thread-local pointer and the module's
// index variable.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kernels/zor_kernel_abi.h"
#include "simdevice/src/state.h"  // CUresult and the status names

namespace simdevice {

// The GPU thread that is running on the calling OS thread.
struct GpuThreadContext {
  const char* kernel = nullptr;  // the name the kernel was looked up by
  uint32_t grid_dim[3] = {};
  uint32_t block_dim[3] = {};
  uint32_t block_idx[3] = {};
  uint64_t block_linear = 0;     // x + y·gx + z·gx·gy
  uint32_t thread_idx[3] = {};
  uint32_t thread_linear = 0;    // x + y·bx + z·bx·by; warp = linear / 32
  // Block-wide barriers (__syncthreads and its variants) this block has
  // completed so far: two accesses of one block with the same epoch have no
  // barrier between them.
  uint64_t barrier_epoch = 0;
  // A number of its own for every run of a block, on any worker, so that
  // a checker's records of an earlier block (or launch) never pass for
  // this one's.
  uint64_t block_serial = 0;
  // The block's static shared memory: the module's thread-local storage of
  // this worker, [begin, end). It also holds the kernel shim's own
  // per-worker variables (threadIdx, blockIdx, blockDim, gridDim,
  // zor_dynamic_shared and the runtime pointers: the thread-local variables
  // whose names start with "zor_" or are the four index names), which
  // every thread reads; a race detector skips those.
  uintptr_t static_shared_begin = 0, static_shared_end = 0;
  // The launch's dynamic shared memory (extern __shared__), [begin, end),
  // of the launch's size.
  uintptr_t dynamic_shared_begin = 0, dynamic_shared_end = 0;
};

// Fills *out with the GPU thread running on the calling OS thread and
// returns true; returns false outside a kernel. The shared-memory ranges
// are filled in only in the checking mode (elsewhere 0, 0).
bool current_gpu_thread(GpuThreadContext* out);

// Fails the launch running on the calling OS thread: the launch returns
// `status` (the first failure of a launch wins), `report` is written to
// standard error at once (a line is added when it does not end in one),
// and blocks not yet started are skipped. Barriers and warp operations of
// the failing block return at once from now on. Outside a kernel it only
// writes the report.
void fail_launch(CUresult status, const std::string& report);

// Text naming the running GPU thread for reports: "kernel K, block (x, y,
// z), thread (x, y, z)".
std::string describe_current_gpu_thread();

// ---- For the launch (modules.cpp) -------------------------------------------

// One launch of a kernel, shared by the workers that run its blocks.
struct LaunchRun {
  const char* kernel = nullptr;
  const zor_kernel_desc* desc = nullptr;
  void* module_dl = nullptr;  // the module's dlopen handle
  uint32_t grid[3] = {};
  uint32_t block[3] = {};
  uint32_t dynamic_shared_bytes = 0;
  void** params = nullptr;    // the launch's own copies of the parameters
  bool check = false;         // the checking mode
  std::atomic<CUresult> status{CUDA_SUCCESS};
  bool failed() const { return status.load(std::memory_order_relaxed) != CUDA_SUCCESS; }
};

// Runs block `block_linear` of `run` on the calling worker.
void run_block(LaunchRun& run, uint64_t block_linear);

}  // namespace simdevice
