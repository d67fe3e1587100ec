// Kernels for the checking mode's tests: each does one kind of access
// that the checks must allow or catch.
#include "kernels/zor_kernel.h"

// Thread 0 of block 0 stores value at out[index] (any index).
extern "C" __global__ void store_at(uint32_t* out, long long index, uint32_t value) {
  if (threadIdx.x == 0 && blockIdx.x == 0) out[index] = value;
}

enum : uint32_t { kRead = 0, kWrite = 1, kAtomic = 2 };

__device__ inline void access_word(uint32_t* word, uint32_t kind, uint32_t* sink) {
  if (kind == kRead) *sink += *word;
  else if (kind == kWrite) *word = 5;
  else atomicAdd(word, 1u);
}

// Thread a accesses shared word 0, then (after a barrier when `barrier`)
// thread b accesses shared word `b_word`; kinds as above. out[0] = word 0,
// out[1 + t] = what thread t read.
extern "C" __global__ void shared_pair(uint32_t a, uint32_t a_kind, uint32_t b, uint32_t b_kind, uint32_t b_word,
                                       int barrier, uint32_t* out) {
  __shared__ uint32_t words[2];
  uint32_t sink = 0;
  if (threadIdx.x == 0) words[0] = words[1] = 0;
  __syncthreads();
  if (threadIdx.x == a) access_word(&words[0], a_kind, &sink);
  if (barrier) __syncthreads();
  if (threadIdx.x == b) access_word(&words[b_word], b_kind, &sink);
  __syncthreads();
  out[1 + threadIdx.x] = sink;
  if (threadIdx.x == 0) out[0] = words[0];
}

// Every thread adds 1 to one shared counter; thread 0 stores it after a barrier.
extern "C" __global__ void shared_counter(uint32_t* out) {
  __shared__ uint32_t counter;
  if (threadIdx.x == 0) counter = 0;
  __syncthreads();
  atomicAdd(&counter, 1u);
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = counter;
}

// Thread t writes dynamic shared word t + shift, reads its neighbour's
// after a barrier; out[t] = what it read.
extern "C" __global__ void dynamic_shared_shift(uint32_t shift, uint32_t* out) {
  extern __shared__ uint32_t dynamic_words[];
  uint32_t t = threadIdx.x;
  dynamic_words[t + shift] = t;
  __syncthreads();
  out[t] = dynamic_words[(t + 1) % blockDim.x];
}

__constant__ uint32_t lookup[8] = {1, 2, 3, 4, 5, 6, 7, 8};
__device__ uint32_t tally[8];

__noinline__ __device__ void fill_local(uint32_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = lookup[i];
}

// Module globals and a local passed by address: out[t] = sum of lookup,
// tally[t] = t (t < 8).
extern "C" __global__ void globals_and_locals(uint32_t* out) {
  uint32_t local[8];
  fill_local(local, 8);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 8; ++i) sum += local[i];
  uint32_t t = threadIdx.x;
  if (t < 8) tally[t] = t;
  out[t] = sum;
}

// Thread 0 copies n bytes from src to dst.
extern "C" __global__ void copy_bytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (threadIdx.x == 0) memcpy(dst, src, n);
}
