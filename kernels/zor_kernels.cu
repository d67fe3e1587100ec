// The default host module. finalize_kernel judges the GPU-library fuel of
// one metered launch against the module global gpu_fuel_budget: it echoes
// the fuel into aux and sets the verdict to 1 when the fuel exceeds the
// budget. The budget starts unlimited; the host sets it through
// cuModuleGetGlobal_v2 and a copy.
#include "kernels/zor_kernel.h"

ZOR_GLOBAL(uint64_t, gpu_fuel_budget) = UINT64_MAX;

ZOR_KERNEL(finalize_kernel, (uint64_t* fuel, uint64_t* aux, uint64_t* verdict)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    aux[0] = fuel[0];
    verdict[0] = fuel[0] > gpu_fuel_budget ? 1 : 0;
  }
}
