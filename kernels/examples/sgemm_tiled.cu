// Shared-memory tiled single-precision matrix product.
//
// c = a · b for row-major a (m × k), b (k × n) and c (m × n). Each block of
// kSgemmThreads × kSgemmThreads threads computes one kSgemmTile ×
// kSgemmTile tile of c, each thread a kSgemmMicro × kSgemmMicro square of
// it held in registers (rows ty·4 + i, columns tx·4 + j). The block walks
// along k kSgemmDepth at a time: its threads load the tile's slices of a
// and b into shared memory together (zero outside the matrices), and after
// a barrier each thread adds the slice's products to its square. The
// second barrier keeps the next slice's loads from overwriting values other
// threads are still reading. Launch: block (kSgemmThreads, kSgemmThreads),
// grid (ceil(n / kSgemmTile), ceil(m / kSgemmTile)).
//
// Each element's sum runs over k in ascending order, one product at a
// time, so the result is bit for bit that of the plain loop
// sum = sum + a[i][p] * b[p][j] (the padding adds +0, which leaves a sum
// that starts at +0 unchanged).
#pragma once

#include "kernels/zor_kernel.h"

constexpr uint32_t kSgemmThreads = 16;  // per side of the block
constexpr uint32_t kSgemmMicro = 4;     // per side of a thread's square
constexpr uint32_t kSgemmTile = kSgemmThreads * kSgemmMicro;
constexpr uint32_t kSgemmDepth = 64;    // k per shared-memory slice (2 × 16 KiB of shared memory)

// kBarrierAfterSlice = false leaves out the second barrier (a data race).
template <bool kBarrierAfterSlice>
__device__ void sgemm_tiled_block(const float* a, const float* b, float* c, uint32_t m, uint32_t n,
                                  uint32_t k) {
  __shared__ float a_slice[kSgemmTile][kSgemmDepth];
  __shared__ float b_slice[kSgemmDepth][kSgemmTile];
  uint32_t tx = threadIdx.x, ty = threadIdx.y;
  uint32_t t = ty * kSgemmThreads + tx;
  uint32_t row0 = blockIdx.y * kSgemmTile, col0 = blockIdx.x * kSgemmTile;
  float sum[kSgemmMicro][kSgemmMicro] = {};
  for (uint32_t p0 = 0; p0 < k; p0 += kSgemmDepth) {
    // kSgemmTile · kSgemmDepth elements of each matrix, spread over the
    // block's threads.
    for (uint32_t e = t; e < kSgemmTile * kSgemmDepth; e += kSgemmThreads * kSgemmThreads) {
      uint32_t r = e / kSgemmDepth, p = e % kSgemmDepth;
      a_slice[r][p] = row0 + r < m && p0 + p < k ? a[static_cast<size_t>(row0 + r) * k + p0 + p] : 0.0f;
      uint32_t q = e / kSgemmTile, col = e % kSgemmTile;
      b_slice[q][col] = p0 + q < k && col0 + col < n ? b[static_cast<size_t>(p0 + q) * n + col0 + col] : 0.0f;
    }
    __syncthreads();
    for (uint32_t p = 0; p < kSgemmDepth; ++p)
      for (uint32_t i = 0; i < kSgemmMicro; ++i) {
        float x = a_slice[ty * kSgemmMicro + i][p];
        for (uint32_t j = 0; j < kSgemmMicro; ++j) sum[i][j] = sum[i][j] + x * b_slice[p][tx * kSgemmMicro + j];
      }
    if (kBarrierAfterSlice) __syncthreads();
  }
  for (uint32_t i = 0; i < kSgemmMicro; ++i)
    for (uint32_t j = 0; j < kSgemmMicro; ++j) {
      uint32_t row = row0 + ty * kSgemmMicro + i, col = col0 + tx * kSgemmMicro + j;
      if (row < m && col < n) c[static_cast<size_t>(row) * n + col] = sum[i][j];
    }
}

extern "C" __global__ void sgemm_tiled(const float* a, const float* b, float* c, uint32_t m, uint32_t n,
                                       uint32_t k) {
  sgemm_tiled_block<true>(a, b, c, m, n, k);
}
