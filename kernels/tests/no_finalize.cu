// Test module: the shared test kernels without a finalize_kernel, so the
// metered-launch protocol is off for launches from it.
#include "kernels/tests/test_kernels_common.h"
