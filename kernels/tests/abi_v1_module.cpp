// A sealed kernel module of kernel ABI 1, the descriptor layout before
// parameter sizes: the simulated device must refuse it with a message.
#include "kernels/zor_kernel_abi.h"

extern "C" __attribute__((visibility("default"))) const uint32_t zor_module_abi_version = 1;

__attribute__((used, section(ZOR_SEAL_SECTION))) const zor_module_seal zor_seal_of_this_module = {
    {'Z', 'O', 'R', 'S', 'E', 'A', 'L', '\0'}, {}};
