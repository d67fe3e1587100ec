// CUDA-style kernels, one source for two builds: PTX for a GPU (nvcc) and
// a CPU module for the simulated device (clang, as C++).
//
// A kernel source includes this header and defines kernels with
//   ZOR_KERNEL(name, (parameters)) { body }
// module globals with
//   ZOR_GLOBAL(type, name) = initial value;
// and helpers as `__device__` functions. Built as CUDA (nvcc) these become
// `extern "C" __global__` kernels and `__device__` globals, so their PTX
// names are the plain names. Built for the CPU each kernel becomes a
// descriptor of zor_kernel_abi.h whose block runner sets the thread-local
// blockIdx/threadIdx/blockDim/gridDim and calls the body once per thread of
// the block, in x-fastest order; `__device__` and `__global__` expand to
// nothing. Blocks of one launch may run on different threads at the same
// time, so bodies must not rely on __syncthreads or on the order of blocks;
// the CPU shim offers neither barriers nor atomics.
//
// For the same bits in both builds, use only +, -, *, / and sqrt on floats
// (both builds compile without contraction into fused multiply-add).
#pragma once

// Both builds: fixed-width integers and their limits.
#include <stddef.h>
#include <stdint.h>

#if defined(__CUDACC__)

// nvcc supplies blockIdx, threadIdx, blockDim, gridDim, __global__ and
// __device__ itself; nothing of the CPU shim below is seen.
#define ZOR_KERNEL(name, params) extern "C" __global__ void name params
#define ZOR_GLOBAL(type, name) extern "C" __device__ type name

#else

#include <type_traits>
#include <utility>

#include "kernels/zor_kernel_abi.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline

struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
};

// Index variables of the thread of the kernel body that is running now.
inline thread_local uint3 threadIdx;
inline thread_local uint3 blockIdx;
inline thread_local dim3 blockDim;
inline thread_local dim3 gridDim;
// Dynamic shared memory of the running block (extern __shared__ in CUDA).
inline thread_local void* zor_dynamic_shared;

extern "C" __attribute__((weak, visibility("default"))) const uint32_t zor_module_abi_version =
    ZOR_KERNEL_ABI_VERSION;

// Room for the module's seal, filled in after linking (seal_module.py).
inline const zor_module_seal zor_seal_of_this_module __attribute__((used, section(ZOR_SEAL_SECTION))) = {
    {'Z', 'O', 'R', 'S', 'E', 'A', 'L', '\0'}, {}};

namespace zor_shim {

template <class... A, size_t... I>
inline void run_block(void (*body)(A...), const zor_launch_dims* d, void** params,
                      std::index_sequence<I...>) {
  gridDim = {d->grid_dim[0], d->grid_dim[1], d->grid_dim[2]};
  blockDim = {d->block_dim[0], d->block_dim[1], d->block_dim[2]};
  blockIdx = {d->block_idx[0], d->block_idx[1], d->block_idx[2]};
  zor_dynamic_shared = d->dynamic_shared;
  for (unsigned int z = 0; z < blockDim.z; ++z)
    for (unsigned int y = 0; y < blockDim.y; ++y)
      for (unsigned int x = 0; x < blockDim.x; ++x) {
        threadIdx = {x, y, z};
        body(*static_cast<std::remove_cv_t<std::remove_reference_t<A>>*>(params[I])...);
      }
}

template <class... A>
constexpr zor_kernel_desc describe(void (*)(A...), zor_block_fn run) {
  return zor_kernel_desc{ZOR_KERNEL_ABI_VERSION, static_cast<uint32_t>(sizeof...(A)), run};
}

template <class... A>
constexpr size_t arity(void (*)(A...)) {
  return sizeof...(A);
}

}  // namespace zor_shim

#define ZOR_KERNEL(name, params)                                                          \
  static void zor_body_##name params;                                                     \
  static void zor_block_##name(const zor_launch_dims* d, void** p) {                      \
    ::zor_shim::run_block(&zor_body_##name, d, p,                                         \
                          std::make_index_sequence<::zor_shim::arity(&zor_body_##name)>{}); \
  }                                                                                       \
  extern "C" __attribute__((visibility("default"))) const zor_kernel_desc zor_kernel_##name = \
      ::zor_shim::describe(&zor_body_##name, &zor_block_##name);                          \
  static void zor_body_##name params

#define ZOR_GLOBAL(type, name)                                                                     \
  extern "C" __attribute__((visibility("default"))) const uint64_t zor_size_of_global_##name = sizeof(type); \
  extern "C" __attribute__((visibility("default"))) type name __asm__(ZOR_GLOBAL_SYMBOL_PREFIX #name)

#endif
