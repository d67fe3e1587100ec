// Bitonic sort of one block in shared memory.
//
// Block b sorts keys[b · blockDim.x, b · blockDim.x + count) ascending in
// place, where count = min(blockDim.x, total - b · blockDim.x); the last
// block's missing keys are padded with UINT32_MAX, which sort to the end
// and are not written back. blockDim.x must be a power of two of at most
// 1024. Thread t owns element t; in each step (size, stride) the thread
// whose partner t ^ stride is larger compares the pair and swaps it into
// the order of its run (ascending where t & size is 0). A barrier ends
// every step.
#pragma once

#include "kernels/zor_kernel.h"

constexpr uint32_t kBitonicMaxKeys = 1024;

// kBarrierAfterStep = false leaves out the barrier between steps (a data
// race between partners of consecutive steps).
template <bool kBarrierAfterStep>
__device__ void bitonic_sort_block(uint32_t* keys, uint32_t total) {
  __shared__ uint32_t s[kBitonicMaxKeys];
  uint32_t t = threadIdx.x;
  uint32_t n = blockDim.x;
  uint32_t base = blockIdx.x * n;
  bool present = base + t < total;
  s[t] = present ? keys[base + t] : UINT32_MAX;
  __syncthreads();
  for (uint32_t size = 2; size <= n; size *= 2) {
    for (uint32_t stride = size / 2; stride > 0; stride /= 2) {
      uint32_t partner = t ^ stride;
      if (partner > t) {
        bool ascending = (t & size) == 0;
        uint32_t x = s[t], y = s[partner];
        if ((x > y) == ascending) {
          s[t] = y;
          s[partner] = x;
        }
      }
      if (kBarrierAfterStep) __syncthreads();
    }
  }
  if (!kBarrierAfterStep) __syncthreads();
  if (present) keys[base + t] = s[t];
}

extern "C" __global__ void bitonic_sort(uint32_t* keys, uint32_t total) { bitonic_sort_block<true>(keys, total); }
