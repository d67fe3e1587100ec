// Test module: an evaluate_total_distance that ignores its inputs and
// leaves the total and error code held in the module globals
// fixture_total and fixture_code (set by the test through
// cuModuleGetGlobal_v2 and a copy), so that every outcome of scoring can
// be produced on demand. No finalize_kernel: launches on a fuel-check
// stream run no fuel protocol.
#include "kernels/zor_kernel.h"

ZOR_GLOBAL(float, fixture_total) = 0.0f;
ZOR_GLOBAL(uint32_t, fixture_code) = 0;

ZOR_KERNEL(evaluate_total_distance,
           (uint32_t dimension_count, uint32_t database_count, uint32_t query_count, const float* query_vectors,
            const float* database_vectors, const uint64_t* indexes, float* total, uint32_t* error_code)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    total[0] = fixture_total;
    error_code[0] = fixture_code;
  }
}
