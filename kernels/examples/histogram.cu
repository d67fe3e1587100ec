// Byte histogram with shared-memory atomics.
//
// Each block counts its bytes into a private 256-bin histogram in shared
// memory (atomicAdd on shared memory), then adds its non-zero bins to the
// global histogram (atomicAdd on global memory). Blocks read the bytes
// i = blockIdx.x · blockDim.x + threadIdx.x + r · gridDim.x · blockDim.x.
// Any one-dimensional block size and grid size work; hist must hold
// kHistogramBins counts and is added to, not overwritten.
#pragma once

#include "kernels/zor_kernel.h"

constexpr uint32_t kHistogramBins = 256;

// kReadOnePastEnd = true runs the counting loop up to i <= n, reading one
// byte past the end of the input.
template <bool kReadOnePastEnd>
__device__ void histogram_block(const uint8_t* data, uint32_t n, uint32_t* hist) {
  __shared__ uint32_t local[kHistogramBins];
  for (uint32_t b = threadIdx.x; b < kHistogramBins; b += blockDim.x) local[b] = 0;
  __syncthreads();
  uint32_t stride = gridDim.x * blockDim.x;
  uint32_t end = kReadOnePastEnd ? n + 1 : n;
  for (uint32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < end; i += stride)
    atomicAdd(&local[data[i]], 1u);
  __syncthreads();
  for (uint32_t b = threadIdx.x; b < kHistogramBins; b += blockDim.x)
    if (local[b] != 0) atomicAdd(&hist[b], local[b]);
}

extern "C" __global__ void histogram_u8(const uint8_t* data, uint32_t n, uint32_t* hist) {
  histogram_block<false>(data, n, hist);
}
