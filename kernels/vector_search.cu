// The vector_search challenge's kernels (design notes to follow with the
// generating and scoring kernels).
//
// finalize_kernel judges the GPU-library fuel of metered launches: it adds
// the fuel handed to it, plus one unit for the launch itself, to the
// running total gpu_fuel_total (saturating), writes the total into aux and
// answers out of fuel (verdict 1) once the total passes gpu_fuel_budget.
// The host sets both globals through cuModuleGetGlobal_v2 and a copy; the
// budget starts unlimited.
#include "kernels/zor_kernel.h"

ZOR_GLOBAL(uint64_t, gpu_fuel_budget) = UINT64_MAX;
ZOR_GLOBAL(uint64_t, gpu_fuel_total) = 0;

ZOR_KERNEL(finalize_kernel, (uint64_t* fuel, uint64_t* aux, uint64_t* verdict)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    const uint64_t add = fuel[0] + 1;
    uint64_t total = gpu_fuel_total + add;
    if (add == 0 || total < gpu_fuel_total) total = UINT64_MAX;
    gpu_fuel_total = total;
    aux[0] = total;
    verdict[0] = total > gpu_fuel_budget ? 1 : 0;
  }
}
