// Test module: the shared test kernels and a finalize_kernel that always
// reports "within budget" (verdict 0) and echoes the fuel into aux.
#include "kernels/tests/test_kernels_common.h"

ZOR_KERNEL(finalize_kernel, (uint64_t* fuel, uint64_t* aux, uint64_t* verdict)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    aux[0] = fuel[0];
    verdict[0] = 0;
  }
}
