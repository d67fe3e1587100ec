// Kernels of the kernel-language benchmark (bench_kernels).
#include "kernels/zor_kernel.h"

// out[i] = a · x[i] + y[i]: barrier-free, one element per thread.
extern "C" __global__ void axpy(float a, const float* x, const float* y, float* out, uint32_t n) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = a * x[i] + y[i];
}

// Nothing: the fixed cost of a launch.
extern "C" __global__ void nothing() {}

// `rounds` block-wide barriers per thread and nothing else but one store.
extern "C" __global__ void barriers(uint32_t rounds, uint32_t* out) {
  for (uint32_t r = 0; r < rounds; ++r) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = rounds;
}

// A compute-bound element-wise kernel: 256 dependent multiply-adds per element.
extern "C" __global__ void iterate(const float* x, float* out, uint32_t n) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float v = x[i];
  for (int k = 0; k < 256; ++k) v = v * 0.999f + 0.001f;
  out[i] = v;
}
