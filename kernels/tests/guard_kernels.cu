// Element-wise kernels guarded in each form the block runner's first loop
// runs without its guards (kernels/thread_loop_pass): thread_loop_test
// checks each against a plain C++ reference, including rows whose index
// wraps around within a block.
#include "kernels/zor_kernel.h"

// The thread's place in the launch, for blocks of any shape in a row of
// blocks.
__device__ inline uint32_t slot() {
  return ((blockIdx.x * blockDim.z + threadIdx.z) * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
}
__device__ inline float value(const float* x, uint32_t t, uint32_t i) {
  return x[t] * 2.0f + static_cast<float>(i & 1023u);
}

extern "C" __global__ void guard_below(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (i < n) out[t] = value(x, t, i);
}

extern "C" __global__ void guard_at_most(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (i <= n) out[t] = value(x, t, i);
}

extern "C" __global__ void guard_bound_above(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (n > i) out[t] = value(x, t, i);
}

extern "C" __global__ void guard_return_at(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (i >= n) return;
  out[t] = value(x, t, i);
}

extern "C" __global__ void guard_return_above(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (i > n) return;
  out[t] = value(x, t, i);
}

// Signed: base + t wraps from INT_MAX to INT_MIN as unsigned arithmetic does.
extern "C" __global__ void guard_signed_below(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot();
  int i = static_cast<int>(base + t);
  if (i < static_cast<int>(n)) out[t] = value(x, t, static_cast<uint32_t>(i));
}

extern "C" __global__ void guard_signed_return(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot();
  int i = static_cast<int>(base + t);
  if (i > static_cast<int>(n)) return;
  out[t] = value(x, t, static_cast<uint32_t>(i));
}

// 64-bit indices (one-dimensional blocks).
extern "C" __global__ void guard_wide(uint32_t base, uint32_t n, const float* x, float* out) {
  size_t t = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  size_t i = base + t;
  if (i < n) out[t] = value(x, static_cast<uint32_t>(t), static_cast<uint32_t>(i));
}

// Two guards: the run ends at the first one to change.
extern "C" __global__ void guard_window(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (i >= n / 2) return;
  if (t < n) out[t] = value(x, t, i);
}

// The guarded-off threads meet at a barrier: the threads that ran without
// their guard have exited, so the block turns into fibers in the second
// loop; __syncthreads_count counts the threads that arrived.
extern "C" __global__ void guard_then_barrier(uint32_t base, uint32_t n, const float* x, float* out) {
  uint32_t t = slot(), i = base + t;
  if (i < n) {
    out[t] = value(x, t, i);
    return;
  }
  out[t] = static_cast<float>(__syncthreads_count(1)) + 0.5f;
}
