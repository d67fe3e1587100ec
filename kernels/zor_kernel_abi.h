// The CPU kernel ABI shared by the simulated device and the kernel modules.
//
// A CPU kernel module is an ELF shared object. It exports the marker
// `zor_module_abi_version` (equal to ZOR_KERNEL_ABI_VERSION) and, for each
// kernel K, a descriptor `zor_kernel_K`. The device runs a launch by calling
// the descriptor's `run_block` once per block of the grid, possibly from
// several threads at once; `run_block` runs the block's threads one after
// another on the calling thread. `params` is the driver's kernelParams
// array: element i points at the value of parameter i.
//
// Module globals that the driver can look up (cuModuleGetGlobal_v2) are
// exported as `zor_global_<name>`, each with its size in bytes as the
// uint64_t `zor_size_of_global_<name>` (the symbol's own size may include
// padding added by instrumented builds).
//
// A module carries a seal in its section ZOR_SEAL_SECTION: the magic
// "ZORSEAL" and the BLAKE2b-256 digest of the module's bytes taken with the
// digest zeroed (written after linking by kernels/seal_module.py). The
// device refuses modules whose seal does not match, so damaged or foreign
// bytes never reach the dynamic loader.
#pragma once

#include <stdint.h>

#define ZOR_KERNEL_ABI_VERSION 1u
#define ZOR_KERNEL_SYMBOL_PREFIX "zor_kernel_"
#define ZOR_GLOBAL_SYMBOL_PREFIX "zor_global_"
#define ZOR_GLOBAL_SIZE_SYMBOL_PREFIX "zor_size_of_global_"
#define ZOR_MODULE_MARKER_SYMBOL "zor_module_abi_version"
#define ZOR_SEAL_SECTION ".zor_seal"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zor_launch_dims {
  uint32_t grid_dim[3];
  uint32_t block_dim[3];
  uint32_t block_idx[3];
  uint32_t dynamic_shared_bytes;
  void* dynamic_shared;  // per-block scratch of dynamic_shared_bytes bytes
} zor_launch_dims;

typedef void (*zor_block_fn)(const zor_launch_dims* dims, void** params);

typedef struct zor_kernel_desc {
  uint32_t abi_version;  // ZOR_KERNEL_ABI_VERSION
  uint32_t param_count;  // number of kernelParams entries the kernel reads
  zor_block_fn run_block;
} zor_kernel_desc;

typedef struct zor_module_seal {
  char magic[8];            // "ZORSEAL" and a NUL
  unsigned char digest[32];  // BLAKE2b-256
} zor_module_seal;

#ifdef __cplusplus
}
#endif
