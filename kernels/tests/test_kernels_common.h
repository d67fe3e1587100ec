// Small kernels shared by the test modules (test_kernels, the finalize
// variants). Each test module includes this once.
#pragma once

#include "kernels/zor_kernel.h"

ZOR_KERNEL(empty_kernel, ()) {}

// out[i] = value for i < n.
ZOR_KERNEL(fill_u32, (uint32_t* out, uint32_t value, uint32_t n)) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}

// data[i] += 1 for i < n.
ZOR_KERNEL(add_one_f32, (float* data, uint32_t n)) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] = data[i] + 1.0f;
}

// For a 3-D grid: each thread adds 1 to hits[g] and stores g in ids[g],
// where g is its global linear index; a launch that runs every thread
// exactly once leaves hits all ones and ids[g] == g.
ZOR_KERNEL(mark_threads, (uint32_t* hits, uint32_t* ids)) {
  uint32_t block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  uint32_t in_block = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  uint32_t g = block * (blockDim.x * blockDim.y * blockDim.z) + in_block;
  hits[g] = hits[g] + 1;
  ids[g] = g;
}

// A global the driver can read and write through cuModuleGetGlobal_v2.
ZOR_GLOBAL(uint64_t, test_value) = 42;

// out[0] = test_value.
ZOR_KERNEL(read_test_value, (uint64_t* out)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) out[0] = test_value;
}
