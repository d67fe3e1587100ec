// The checking mode's memory checks: out-of-bounds accesses and
// shared-memory data races of kernels run from checked modules.
//
// A checked module (cmake/ZorCheckedKernels.cmake builds one into every
// kernel module; modules.cpp loads it in the checking mode) routes every load,
// store and atomic of its kernels that is not to the thread's own locals
// through check_access, on the worker that runs the block, before the
// access happens:
//   - in the block's shared memory (static or dynamic; dynamic shared
//     memory is the launch's size of it, more is out of bounds), the access goes to
//     the race detector: per shared byte it keeps the last writer and up
//     to two readers and two atomic accessors since the block's last
//     barrier. Another thread's access to a byte in the same barrier epoch
//     is a race when either access is a plain write, or one is plain and
//     the other atomic (atomics do not race with each other). A race is
//     reported and fails the launch with CUDA_ERROR_LAUNCH_FAILED; the
//     access itself still happens (it touches only the block's memory).
//   - elsewhere the access must lie wholly inside a live device allocation
//     or registered global, the module's own image (its globals and
//     constants) or the running thread's own frames (on the worker's stack
//     those below the block runner's frame; under AddressSanitizer also
//     anything on its fake stack); otherwise it is an
//     out-of-bounds access: reported with the nearest allocation and the
//     offset from it, the launch fails with CUDA_ERROR_ILLEGAL_ADDRESS, and
//     the access is refused (the module redirects it to scratch memory), so
//     the host process is not corrupted.
// After a failure every further access of the failing block is refused
// without another report. Reports go to standard error and name the kernel,
// the block, the thread(s), the address and the size.
//
// Barriers are __syncthreads and its variants (the block runtime's barrier
// epoch); __syncwarp and warp shuffles do not order shared-memory accesses
// for the detector, so warp-synchronous code that shares memory through
// __syncwarp alone is reported.
//
// Thread-safety: the detector's state is per worker thread (a block runs
// wholly on one worker); the range lookups take the device's shared locks.
#pragma once

#include <cstdint>

#include "kernels/check_pass/check_abi.h"

namespace simdevice::checking {

// The access hook of checked modules (zor_check_access_fn): 1 when the
// access may happen. Everything is allowed outside the checking mode and
// outside a kernel.
int check_access(const zor_check_hooks* module, const void* address, uint64_t size, uint32_t kind);

// The hook of a checked module's block runner (zor_check_block_stack_fn):
// notes where the block's frames on this worker's stack end.
void note_block_stack(const void* frame);

// Connects a freshly opened module to check_access when it is a checked
// module (it exports the hook table); returns whether it is one.
bool attach(void* module_dl);

}  // namespace simdevice::checking
