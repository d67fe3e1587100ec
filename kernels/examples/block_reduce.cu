// Block reduction with warp shuffles: one float sum per block.
//
// Thread t of block b first adds, in ascending order, the elements
// i = b · blockDim.x + t + r · (gridDim.x · blockDim.x), r = 0, 1, ...
// Each warp then halves its 32 values five times with __shfl_down_sync
// (offsets 16, 8, 4, 2, 1: lane l adds lane l + offset), warp w's lane 0
// leaves its sum in shared memory, and after a barrier warp 0 reduces those
// sums the same way (lanes beyond the number of warps contribute +0).
// Thread 0 writes the block's sum to partial[b]. blockDim.x must be a
// multiple of 32, at most 1024, with blockDim.y = blockDim.z = 1.
//
// The order of additions is fixed by the tree above, so a plain loop that
// adds in the same order (block_reduce_reference) gives the same bits.
#pragma once

#include "kernels/zor_kernel.h"

constexpr uint32_t kFullWarp = 0xffffffffu;

__device__ inline float warp_sum(float v) {
  for (uint32_t offset = 16; offset > 0; offset /= 2) v = v + __shfl_down_sync(kFullWarp, v, offset);
  return v;
}

// kBarrierInBranch = true puts the barrier inside a branch that only warp 0
// takes (barrier divergence).
template <bool kBarrierInBranch>
__device__ void block_reduce_block(const float* in, uint32_t n, float* partial) {
  __shared__ float warp_sums[32];
  uint32_t t = threadIdx.x;
  uint32_t lane = t % 32, warp = t / 32;
  uint32_t stride = gridDim.x * blockDim.x;
  float v = 0.0f;
  for (uint32_t i = blockIdx.x * blockDim.x + t; i < n; i += stride) v = v + in[i];
  v = warp_sum(v);
  if (lane == 0) warp_sums[warp] = v;
  if (kBarrierInBranch) {
    if (warp == 0) __syncthreads();
  } else {
    __syncthreads();
  }
  if (warp == 0) {
    v = lane < blockDim.x / 32 ? warp_sums[lane] : 0.0f;
    v = warp_sum(v);
    if (lane == 0) partial[blockIdx.x] = v;
  }
}

extern "C" __global__ void block_reduce(const float* in, uint32_t n, float* partial) {
  block_reduce_block<false>(in, n, partial);
}
