// The kernel module the module-loader fuzzer starts from: one small kernel.
#include "kernels/zor_kernel.h"

// out[i] = in[i] + 1 for i < n.
ZOR_KERNEL(fuzz_seed_increment, (const uint32_t* in, uint32_t* out, uint32_t n)) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] + 1;
}
