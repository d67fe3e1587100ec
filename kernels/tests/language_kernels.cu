// Kernels written in plain CUDA C++, one per feature of the kernel
// language; kernel_language_test.cpp runs each on the simulated device
// against a plain C++ reference. The same file builds to PTX with nvcc.
#include "kernels/zor_kernel.h"

// ---- Module globals ------------------------------------------------------------

__device__ uint32_t device_counter = 7;
__constant__ float scale[4] = {0.5f, 2.0f, 4.0f, 8.0f};
namespace stats {
__device__ unsigned long long total_threads;
}

// Every thread adds one to device_counter and to stats::total_threads and
// writes in[i] · scale[i % 4].
extern "C" __global__ void use_globals(const float* in, float* out, uint32_t n) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&device_counter, 1u);
  atomicAdd(&stats::total_threads, 1ull);
  if (i < n) out[i] = in[i] * scale[i % 4];
}

// ---- Indices in three dimensions -----------------------------------------------

// Thread (x, y, z) of block (bx, by, bz) writes its twelve index values at
// the slot of its global linear index.
extern "C" __global__ void record_indices(uint32_t* out) {
  uint64_t block = blockIdx.x + uint64_t{gridDim.x} * (blockIdx.y + uint64_t{gridDim.y} * blockIdx.z);
  uint32_t thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  uint64_t slot = block * (blockDim.x * blockDim.y * blockDim.z) + thread;
  uint32_t* o = out + slot * 12;
  o[0] = threadIdx.x, o[1] = threadIdx.y, o[2] = threadIdx.z;
  o[3] = blockIdx.x, o[4] = blockIdx.y, o[5] = blockIdx.z;
  o[6] = blockDim.x, o[7] = blockDim.y, o[8] = blockDim.z;
  o[9] = gridDim.x, o[10] = gridDim.y, o[11] = gridDim.z;
}

// ---- Shared memory and barriers ------------------------------------------------

// Permutes each block's slice of `data` through static shared memory in
// two rounds, with a barrier between the writes and the reads of each:
// first reversed, then rotated by one, so that slot t ends up holding
// element n - 1 - (t + 1) % n (a C++-named kernel: found by its mangled
// name).
__global__ void reverse_blocks(float* data) {
  __shared__ float tile[1024];
  uint32_t n = blockDim.x * blockDim.y * blockDim.z;
  uint32_t t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  float* mine = data + uint64_t{blockIdx.x} * n;
  for (int round = 0; round < 2; ++round) {
    tile[t] = mine[t];
    __syncthreads();
    float v = round == 0 ? tile[n - 1 - t] : tile[(t + 1) % n];
    __syncthreads();
    mine[t] = v;
  }
}

namespace rotate {
extern __shared__ float dynamic_tile[];

// out[b·n + t] = in[b·n + (t + kShift) % n], through dynamic shared memory
// of n floats (a template kernel, found by its mangled name).
template <int kShift>
__global__ void rotate_dynamic(const float* in, float* out) {
  uint32_t n = blockDim.x;
  uint32_t t = threadIdx.x;
  dynamic_tile[t] = in[blockIdx.x * n + t];
  __syncthreads();
  out[blockIdx.x * n + t] = dynamic_tile[(t + kShift) % n];
}
template __global__ void rotate_dynamic<3>(const float*, float*);
}  // namespace rotate

// Each block writes the three barrier votes over the predicate
// (t % modulus == 0) for its block size: count, and, or.
extern "C" __global__ void barrier_votes(uint32_t modulus, int* out) {
  uint32_t t = threadIdx.x + blockDim.x * threadIdx.y;
  int p = t % modulus == 0;
  int count = __syncthreads_count(p);
  int all = __syncthreads_and(p);
  int any = __syncthreads_or(p);
  if (t == 0) {
    out[blockIdx.x * 3 + 0] = count;
    out[blockIdx.x * 3 + 1] = all;
    out[blockIdx.x * 3 + 2] = any;
  }
}

// ---- Warps ------------------------------------------------------------------------

// Lane l of each warp takes part when bit l of `mask` is set and computes,
// for the value v = in[i]: shfl from lane (l · 7 + 3) % width, shfl_up and
// shfl_down by `delta`, shfl_xor with 5, all within segments of `width`,
// then ballot, any and all of (v & 1) over the mask. Each lane writes 7
// values; lanes not in the mask write nothing.
extern "C" __global__ void warp_ops(const uint32_t* in, uint32_t* out, uint32_t mask, uint32_t delta, int width) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  uint32_t lane = threadIdx.x % 32;
  if (!(mask >> lane & 1)) return;
  uint32_t v = in[i];
  uint32_t* o = out + uint64_t{i} * 7;
  o[0] = __shfl_sync(mask, v, static_cast<int>((lane * 7 + 3) % static_cast<uint32_t>(width)), width);
  o[1] = __shfl_up_sync(mask, v, delta, width);
  o[2] = __shfl_down_sync(mask, v, delta, width);
  o[3] = __shfl_xor_sync(mask, v, 5, width);
  o[4] = __ballot_sync(mask, v & 1);
  o[5] = __any_sync(mask, v & 1);
  o[6] = __all_sync(mask, v & 1);
  __syncwarp(mask);
}

// A warp-shuffle sum of doubles: lane 0 of each warp writes the sum of its
// warp's values, added in the butterfly order.
extern "C" __global__ void warp_sum_double(const double* in, double* out) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  double v = in[i];
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
  if (threadIdx.x % 32 == 0) out[i / 32] = v;
}

// ---- Atomics ---------------------------------------------------------------------

struct AtomicTotals {
  int add_i;
  unsigned int add_u;
  unsigned long long add_ull;
  float add_f;
  int min_i, max_i;
  unsigned int min_u, max_u;
  unsigned long long min_ull, max_ull;
  unsigned int and_u, or_u, xor_u;
  int cas_count;        // incremented with an atomicCAS loop
  unsigned int exch_u;  // the last value exchanged in (any thread's)
  unsigned long long and_ull, or_ull, xor_ull;
  int and_i, or_i, xor_i;
  unsigned int cas_u;
  float exch_f;
};

// Thread with global index g (value v = g + 1) folds v into every field of
// the global totals, and the same into a block-level copy in shared memory
// that thread 0 then adds into `block_totals` (add fields) per block.
__device__ void fold(AtomicTotals* t, uint32_t g) {
  uint32_t v = g + 1;
  atomicAdd(&t->add_i, static_cast<int>(v));
  atomicAdd(&t->add_u, v);
  atomicAdd(&t->add_ull, static_cast<unsigned long long>(v) << 20);
  atomicAdd(&t->add_f, static_cast<float>(v % 16));
  atomicMin(&t->min_i, -static_cast<int>(v));
  atomicMax(&t->max_i, -static_cast<int>(v));
  atomicMin(&t->min_u, v);
  atomicMax(&t->max_u, v);
  atomicMin(&t->min_ull, static_cast<unsigned long long>(v) << 33);
  atomicMax(&t->max_ull, static_cast<unsigned long long>(v) << 33);
  atomicAnd(&t->and_u, ~(1u << (v % 32)));
  atomicOr(&t->or_u, 1u << (v % 32));
  atomicXor(&t->xor_u, v);
  atomicAnd(&t->and_ull, ~(1ull << (v % 64)));
  atomicOr(&t->or_ull, 1ull << (v % 64));
  atomicXor(&t->xor_ull, static_cast<unsigned long long>(v) << 7);
  atomicAnd(&t->and_i, ~(1 << (v % 31)));
  atomicOr(&t->or_i, 1 << (v % 31));
  atomicXor(&t->xor_i, static_cast<int>(v));
  int seen = atomicAdd(&t->cas_count, 0);  // an atomic read
  for (int old; (old = atomicCAS(&t->cas_count, seen, seen + 1)) != seen;) seen = old;
  atomicCAS(&t->cas_u, 0u, v);  // only the first thread's value sticks
  atomicExch(&t->exch_u, v);
  atomicExch(&t->exch_f, static_cast<float>(v));
}

extern "C" __global__ void atomics(AtomicTotals* global_totals, AtomicTotals* block_totals, AtomicTotals init) {
  __shared__ AtomicTotals local;
  uint32_t g = blockIdx.x * blockDim.x + threadIdx.x;
  if (threadIdx.x == 0) local = init;
  __syncthreads();
  fold(global_totals, g);
  fold(&local, g);
  __syncthreads();
  if (threadIdx.x == 0) block_totals[blockIdx.x] = local;
}

// ---- Float arithmetic ------------------------------------------------------------

// Eight results per element, never contracted into fused multiply-adds.
extern "C" __global__ void float_math(const float* a, const float* b, float* out, uint32_t n) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float x = a[i], y = b[i];
  float* o = out + uint64_t{i} * 8;
  o[0] = sqrtf(fabsf(x));
  o[1] = fminf(x, y);
  o[2] = fmaxf(x, y);
  o[3] = __fadd_rn(x, y);
  o[4] = __fmul_rn(x, y);
  o[5] = __fsub_rn(x, y) / __fdiv_rn(y, 3.0f);
  o[6] = x * y + x;  // contracted on a GPU unless told not to
  o[7] = __fsqrt_rn(x * x + y * y);
}

// ---- Barrier divergence ----------------------------------------------------------

// Only threads [first, last) reach the barrier; the others exit.
extern "C" __global__ void barrier_in_branch(uint32_t first, uint32_t last, uint32_t* out) {
  if (threadIdx.x >= first && threadIdx.x < last) {
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
  }
}

// Odd and even threads wait at two different barriers.
extern "C" __global__ void two_barriers(uint32_t* out) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (threadIdx.x % 2) {
    __syncthreads();
    out[i] = 1;
  } else {
    __syncthreads();
    out[i] = 2;
  }
}

// Thread 0 waits for its warp at a shuffle while the rest wait for it at
// a barrier: nobody can go on, with or without checks.
extern "C" __global__ void shuffle_against_barrier(uint32_t* out) {
  if (threadIdx.x == 0) {
    out[blockIdx.x] = __shfl_sync(0xffffffffu, 5u, 1);
  } else {
    __syncthreads();
  }
}
