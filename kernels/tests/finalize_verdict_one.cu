// Test module: the shared test kernels and a finalize_kernel that always
// reports "out of fuel" (verdict 1).
#include "kernels/tests/test_kernels_common.h"

ZOR_KERNEL(finalize_kernel, (uint64_t* fuel, uint64_t* aux, uint64_t* verdict)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    aux[0] = fuel[0];
    verdict[0] = 1;
  }
}
