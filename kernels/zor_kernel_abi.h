// The CPU kernel ABI shared by the simulated device and the kernel modules.
//
// A CPU kernel module is an ELF shared object. It exports the marker
// `zor_module_abi_version` (equal to ZOR_KERNEL_ABI_VERSION) and, for each
// kernel K, a descriptor `zor_kernel_K` (K is the kernel's name as in PTX:
// the plain name of an extern "C" kernel, otherwise its Itanium-mangled
// name). The descriptor gives the size and alignment of each parameter, so
// that the device copies the parameters at launch as the driver does.
//
// The device runs a launch by calling the descriptor's `run_block` once per
// block of the grid, possibly from several threads at once. `run_block`
// calls `dims->ops->begin`, then runs the block's threads one after another
// on the calling thread (x fastest), and stops as soon as
// `dims->block->fibers` is set after a thread: a barrier or warp operation
// (the `ops` calls) has then turned the block into fibers, which the device
// finishes in `ops->finish`. `params` is the launch's array of parameter
// addresses: element i points at the value of parameter i.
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

#define ZOR_KERNEL_ABI_VERSION 2u
#define ZOR_KERNEL_SYMBOL_PREFIX "zor_kernel_"
#define ZOR_GLOBAL_SYMBOL_PREFIX "zor_global_"
#define ZOR_GLOBAL_SIZE_SYMBOL_PREFIX "zor_size_of_global_"
#define ZOR_MODULE_MARKER_SYMBOL "zor_module_abi_version"
#define ZOR_SEAL_SECTION ".zor_seal"
// Where `__global__` functions are placed in a module's objects, so that
// its build finds them (kernels/register_kernels.py).
#define ZOR_KERNEL_SECTION ".text.zor_kernel"

#ifdef __cplusplus
extern "C" {
#endif

// The device's state of the running block; the rest of it is the device's.
typedef struct zor_block_header {
  uint32_t fibers;  // set once the block's threads run as fibers
  uint32_t reserved;
} zor_block_header;

// What run_block tells the device before its first thread.
typedef struct zor_block_start {
  void* thread_idx;  // the worker's threadIdx (three uint32_t) in the module's thread-local storage
  void (*run_thread)(void** params);  // runs one thread's body (threadIdx set)
  void** params;
  void* dynamic_shared;  // where this worker's extern __shared__ arrays live
} zor_block_start;

// Barrier kinds.
enum {
  ZOR_BARRIER_SYNC = 0,   // __syncthreads: returns 0
  ZOR_BARRIER_COUNT = 1,  // __syncthreads_count: the number of nonzero predicates
  ZOR_BARRIER_AND = 2,    // __syncthreads_and
  ZOR_BARRIER_OR = 3,     // __syncthreads_or
};

// Warp operations; `value` is the lane's value (a predicate for the votes),
// `arg` the source lane, delta or lane mask, `width` the segment width.
enum {
  ZOR_WARP_SYNC = 0,  // __syncwarp
  ZOR_WARP_SHFL = 1,
  ZOR_WARP_SHFL_UP = 2,
  ZOR_WARP_SHFL_DOWN = 3,
  ZOR_WARP_SHFL_XOR = 4,
  ZOR_WARP_BALLOT = 5,
  ZOR_WARP_ANY = 6,
  ZOR_WARP_ALL = 7,
};

// Where in the source a barrier or warp operation is: barriers at
// different sites are different barriers.
typedef struct zor_site {
  const char* file;
  uint32_t line;
  uint32_t column;
} zor_site;

typedef struct zor_block_ops {
  void (*begin)(zor_block_header* block, const zor_block_start* start);
  void (*finish)(zor_block_header* block);
  uint32_t (*barrier)(zor_block_header* block, uint32_t kind, uint32_t predicate, zor_site site);
  uint64_t (*warp)(zor_block_header* block, uint32_t op, uint32_t mask, uint64_t value, int32_t arg,
                   int32_t width, zor_site site);
} zor_block_ops;

typedef struct zor_launch_dims {
  uint32_t grid_dim[3];
  uint32_t block_dim[3];
  uint32_t block_idx[3];
  uint32_t dynamic_shared_bytes;
  void* dynamic_shared;  // per-worker scratch of dynamic_shared_bytes bytes
  zor_block_header* block;
  const zor_block_ops* ops;
} zor_launch_dims;

typedef void (*zor_block_fn)(const zor_launch_dims* dims, void** params);

typedef struct zor_kernel_desc {
  uint32_t abi_version;  // ZOR_KERNEL_ABI_VERSION
  uint32_t param_count;  // number of kernelParams entries the kernel reads
  zor_block_fn run_block;
  const uint32_t* param_sizes;   // param_count sizes in bytes
  const uint32_t* param_aligns;  // param_count alignments
} zor_kernel_desc;

typedef struct zor_module_seal {
  char magic[8];            // "ZORSEAL" and a NUL
  unsigned char digest[32];  // BLAKE2b-256
} zor_module_seal;

#ifdef __cplusplus
}
#endif
