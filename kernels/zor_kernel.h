// CUDA kernels, one source for two builds: PTX for a GPU (nvcc) and a CPU
// module for the simulated device (clang, as C++).
//
// A kernel source includes this header and is written as CUDA C++:
// `__global__` kernels (extern "C" ones keep their plain names, others are
// found by their mangled names, as in PTX), `__device__` functions,
// `__device__` and `__constant__` module globals (cuModuleGetGlobal finds
// them by the same names), static `__shared__` arrays and `extern
// __shared__` dynamic shared memory, the barriers, warp operations and
// atomics of CUDA, and blockIdx/threadIdx/blockDim/gridDim in three
// dimensions. The older macros still work:
//   ZOR_KERNEL(name, (parameters)) { body }   an extern "C" kernel
//   ZOR_GLOBAL(type, name) = initial value;   a module global
//
// Built as CUDA (nvcc) all of this is CUDA itself. Built for the CPU
// (cmake/ZorKernels.cmake) this header supplies the language, and the
// module's kernels and globals are registered by a generated file that
// includes the source (kernels/register_kernels.py): each kernel becomes a
// descriptor of zor_kernel_abi.h whose block runner calls the body once per
// thread of the block, in x-fastest order. A block runs on one worker
// thread; a barrier or warp operation turns its threads into fibers of
// that worker (simdevice/src/block_runtime.h), so `__shared__` variables
// are thread-local variables of the worker. Blocks of one launch may run on
// different workers at the same time.
//
// For the same bits in both builds, use only +, -, *, / and sqrt on floats
// (both builds compile without contraction into fused multiply-add), or
// the __fadd_rn family. Float atomics depend on the order of the threads
// on every device.
#pragma once

// Both builds: fixed-width integers and their limits.
#include <stddef.h>
#include <stdint.h>

#if defined(__CUDACC__)

// nvcc supplies the language itself; nothing of the CPU shim below is seen.
#define ZOR_KERNEL(name, params) extern "C" __global__ void name params
#define ZOR_GLOBAL(type, name) extern "C" __device__ type name

#else

#include <math.h>
#include <string.h>

// <memory> before the macros below: libstdc++'s shared_ptr spells an
// attribute __attribute__((__noinline__)), which the __noinline__ macro
// would break in a header read after this one.
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kernels/zor_kernel_abi.h"

// Kernels are placed in their own section, where the module's build finds
// them to register them (kernels/register_kernels.py).
#define __global__ __attribute__((section(ZOR_KERNEL_SECTION), used))
#define __device__
#define __host__
#define __constant__
// One instance per worker thread: a block's threads all run on one worker.
#define __shared__ thread_local
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict
#define __launch_bounds__(...)

struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
};
struct alignas(8) int2 { int x, y; };
struct alignas(16) int4 { int x, y, z, w; };
struct alignas(8) uint2 { unsigned int x, y; };
struct alignas(16) uint4 { unsigned int x, y, z, w; };
struct alignas(8) float2 { float x, y; };
struct float3 { float x, y, z; };
struct alignas(16) float4 { float x, y, z, w; };
inline int2 make_int2(int x, int y) { return {x, y}; }
inline int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }
inline uint2 make_uint2(unsigned int x, unsigned int y) { return {x, y}; }
inline uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) { return {x, y, z, w}; }
inline float2 make_float2(float x, float y) { return {x, y}; }
inline float3 make_float3(float x, float y, float z) { return {x, y, z}; }
inline float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }

constexpr int warpSize = 32;

// Index variables of the thread that is running now (the device rewrites
// threadIdx at every switch between the fibers of a block).
inline thread_local uint3 threadIdx;
inline thread_local uint3 blockIdx;
inline thread_local dim3 blockDim;
inline thread_local dim3 gridDim;
// Dynamic shared memory of the running block (extern __shared__ in CUDA).
inline thread_local void* zor_dynamic_shared;
// The device's runtime of the running block: barriers and warp operations.
struct zor_block_runtime {
  zor_block_header* block;
  const zor_block_ops* ops;
};
inline thread_local zor_block_runtime zor_runtime;

extern "C" __attribute__((weak, visibility("default"))) const uint32_t zor_module_abi_version =
    ZOR_KERNEL_ABI_VERSION;

// Room for the module's seal, filled in after linking (seal_module.py).
inline const zor_module_seal zor_seal_of_this_module __attribute__((used, section(ZOR_SEAL_SECTION))) = {
    {'Z', 'O', 'R', 'S', 'E', 'A', 'L', '\0'}, {}};

// ---- Barriers, fences, warps ------------------------------------------------

// Each barrier and warp operation names its place in the source (the
// defaults are evaluated where it is called), so that threads waiting at
// different barriers are told apart.
#define ZOR_SITE_PARAMS \
  const char *zor_file = __builtin_FILE(), unsigned zor_line = __builtin_LINE(), unsigned zor_column = __builtin_COLUMN()
#define ZOR_SITE (zor_site{zor_file, zor_line, zor_column})

inline void __syncthreads(ZOR_SITE_PARAMS) {
  zor_runtime.ops->barrier(zor_runtime.block, ZOR_BARRIER_SYNC, 0, ZOR_SITE);
}
inline int __syncthreads_count(int predicate, ZOR_SITE_PARAMS) {
  return static_cast<int>(zor_runtime.ops->barrier(zor_runtime.block, ZOR_BARRIER_COUNT, predicate != 0, ZOR_SITE));
}
inline int __syncthreads_and(int predicate, ZOR_SITE_PARAMS) {
  return static_cast<int>(zor_runtime.ops->barrier(zor_runtime.block, ZOR_BARRIER_AND, predicate != 0, ZOR_SITE));
}
inline int __syncthreads_or(int predicate, ZOR_SITE_PARAMS) {
  return static_cast<int>(zor_runtime.ops->barrier(zor_runtime.block, ZOR_BARRIER_OR, predicate != 0, ZOR_SITE));
}
inline void __syncwarp(unsigned int mask = 0xffffffffu, ZOR_SITE_PARAMS) {
  zor_runtime.ops->warp(zor_runtime.block, ZOR_WARP_SYNC, mask, 0, 0, warpSize, ZOR_SITE);
}
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

namespace zor_shim {

template <class T>
inline uint64_t to_bits(T v) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "warp operations take values of up to 8 bytes");
  uint64_t bits = 0;
  memcpy(&bits, &v, sizeof v);
  return bits;
}
template <class T>
inline T from_bits(uint64_t bits) {
  T v;
  memcpy(&v, &bits, sizeof v);
  return v;
}
template <class T>
inline T shuffle(uint32_t op, unsigned int mask, T var, int arg, int width, zor_site site) {
  return from_bits<T>(zor_runtime.ops->warp(zor_runtime.block, op, mask, to_bits(var), arg, width, site));
}

}  // namespace zor_shim

template <class T>
inline T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize, ZOR_SITE_PARAMS) {
  return zor_shim::shuffle(ZOR_WARP_SHFL, mask, var, src_lane, width, ZOR_SITE);
}
template <class T>
inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize, ZOR_SITE_PARAMS) {
  return zor_shim::shuffle(ZOR_WARP_SHFL_UP, mask, var, static_cast<int>(delta), width, ZOR_SITE);
}
template <class T>
inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize, ZOR_SITE_PARAMS) {
  return zor_shim::shuffle(ZOR_WARP_SHFL_DOWN, mask, var, static_cast<int>(delta), width, ZOR_SITE);
}
template <class T>
inline T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize, ZOR_SITE_PARAMS) {
  return zor_shim::shuffle(ZOR_WARP_SHFL_XOR, mask, var, lane_mask, width, ZOR_SITE);
}
inline unsigned int __ballot_sync(unsigned int mask, int predicate, ZOR_SITE_PARAMS) {
  return static_cast<unsigned int>(
      zor_runtime.ops->warp(zor_runtime.block, ZOR_WARP_BALLOT, mask, predicate != 0, 0, warpSize, ZOR_SITE));
}
inline int __any_sync(unsigned int mask, int predicate, ZOR_SITE_PARAMS) {
  return static_cast<int>(
      zor_runtime.ops->warp(zor_runtime.block, ZOR_WARP_ANY, mask, predicate != 0, 0, warpSize, ZOR_SITE));
}
inline int __all_sync(unsigned int mask, int predicate, ZOR_SITE_PARAMS) {
  return static_cast<int>(
      zor_runtime.ops->warp(zor_runtime.block, ZOR_WARP_ALL, mask, predicate != 0, 0, warpSize, ZOR_SITE));
}

// ---- Atomics: the same on global and shared memory --------------------------

namespace zor_shim {

template <class T, class F>
inline T atomic_update(T* address, F next) {
  T old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, next(old), true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}
template <class T>
inline T atomic_update_float(T* address, T (*op)(T, T), T value) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  auto* bits = reinterpret_cast<Bits*>(address);
  Bits old = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    T current;
    memcpy(&current, &old, sizeof current);
    T updated = op(current, value);
    Bits fresh;
    memcpy(&fresh, &updated, sizeof fresh);
    if (__atomic_compare_exchange_n(bits, &old, fresh, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return current;
  }
}
template <class T>
inline T add(T a, T b) {
  return a + b;
}

}  // namespace zor_shim

#define ZOR_ATOMIC_INTEGER(T)                                                                         \
  inline T atomicAdd(T* a, T v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }                \
  inline T atomicSub(T* a, T v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }                \
  inline T atomicAnd(T* a, T v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }                \
  inline T atomicOr(T* a, T v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }                  \
  inline T atomicXor(T* a, T v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }                \
  inline T atomicExch(T* a, T v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }              \
  inline T atomicMin(T* a, T v) {                                                                      \
    return zor_shim::atomic_update(a, [v](T old) { return v < old ? v : old; });                      \
  }                                                                                                    \
  inline T atomicMax(T* a, T v) {                                                                      \
    return zor_shim::atomic_update(a, [v](T old) { return v > old ? v : old; });                      \
  }                                                                                                    \
  inline T atomicCAS(T* a, T compare, T v) {                                                           \
    __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);           \
    return compare;                                                                                    \
  }
ZOR_ATOMIC_INTEGER(int)
ZOR_ATOMIC_INTEGER(unsigned int)
ZOR_ATOMIC_INTEGER(unsigned long long)
#undef ZOR_ATOMIC_INTEGER
// CUDA's 16-bit atomicCAS, and atomicInc/atomicDec's wrapping counters.
inline unsigned short atomicCAS(unsigned short* a, unsigned short compare, unsigned short v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;
}
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
  return zor_shim::atomic_update(a, [limit](unsigned int old) { return old >= limit ? 0u : old + 1; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
  return zor_shim::atomic_update(a, [limit](unsigned int old) { return old == 0 || old > limit ? limit : old - 1; });
}
inline float atomicAdd(float* a, float v) { return zor_shim::atomic_update_float<float>(a, zor_shim::add<float>, v); }
inline double atomicAdd(double* a, double v) {
  return zor_shim::atomic_update_float<double>(a, zor_shim::add<double>, v);
}
inline float atomicExch(float* a, float v) {
  return zor_shim::from_bits<float>(__atomic_exchange_n(reinterpret_cast<uint32_t*>(a),
                                                       static_cast<uint32_t>(zor_shim::to_bits(v)), __ATOMIC_SEQ_CST));
}

// ---- Float arithmetic: correctly rounded, never contracted ------------------

inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fsqrt_rn(float a) { return sqrtf(a); }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __dsqrt_rn(double a) { return sqrt(a); }
inline double __fma_rn(double a, double b, double c) { return fma(a, b, c); }

// CUDA's min and max for device code.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }

// ---- Kernel registration ------------------------------------------------------

#ifdef ZOR_EXTERN_SHARED
// The module's extern __shared__ arrays are all this worker's array (the
// generated file that registers the module's kernels defines it and makes
// each of them an alias of it).
extern "C" __attribute__((visibility("hidden"))) thread_local unsigned char zor_extern_shared_storage[];
#endif

namespace zor_shim {

template <class F>
struct signature;
template <class... A>
struct signature<void (*)(A...)> {
  static constexpr uint32_t count = sizeof...(A);
  static constexpr uint32_t sizes[sizeof...(A) + 1] = {static_cast<uint32_t>(sizeof(A))..., 0};
  static constexpr uint32_t aligns[sizeof...(A) + 1] = {static_cast<uint32_t>(alignof(A))..., 0};
  // The parameters, copied out of the launch's array once per block: local
  // values the compiler keeps in registers across the block's threads.
  struct Values {
    std::tuple<std::remove_cv_t<A>...> values;
  };
  template <size_t... I>
  static Values load(void** params, std::index_sequence<I...>) {
    return Values{{*static_cast<std::remove_cv_t<A>*>(params[I])...}};
  }
  template <void (*F)(A...), size_t... I>
  static void call(const Values& v, std::index_sequence<I...>) {
    F(std::get<I>(v.values)...);
  }
};

// Runs one thread of kernel F (threadIdx already set): for the fibers.
template <auto F>
void run_thread(void** params) {
  using S = signature<decltype(F)>;
  constexpr auto seq = std::make_index_sequence<S::count>{};
  S::template call<F>(S::load(params, seq), seq);
}

}  // namespace zor_shim

// The block runner's two markers for the kernel build's thread-loop pass
// (kernels/thread_loop_pass). Named __zor_ and extern "C", so that the
// access-check pass of the checked builds leaves them alone: they read the
// device's block state, not the kernel's memory.
//
// The number of threads at the start of a row of `bx` that run without
// their guards: the pass rewrites this marker into the length of the
// leading run of threads for which each guard of the form `if (i < n)` (i
// affine in threadIdx.x) keeps its value, and folds those guards in the
// first loop of the row, which then vectorises. Without the pass the marker
// is `bx` itself (an empty asm statement) and the first loop runs the whole
// row as written. `y` and `z` (the row) are operands so that the marker
// stays in its row, where the row's threadIdx.y and .z are known.
extern "C" {
__attribute__((always_inline)) inline unsigned int __zor_thread_split_point(unsigned int bx, unsigned int y,
                                                                            unsigned int z) {
  unsigned int split;
  __asm__("/* zor thread split */" : "=r"(split) : "0"(bx), "r"(y), "r"(z));
  return split;
}
// Whether a barrier or warp operation has turned the block into fibers.
// The device sets the flag only inside its calls, so in a loop of threads
// that calls nothing the pass replaces this marker by 0 and the loop keeps
// a single exit; without the pass it is the flag itself.
__attribute__((always_inline)) inline bool __zor_turned_into_fibers(const zor_block_header* block) {
  uint32_t fibers = block->fibers;
  __asm__("/* zor block fibers */" : "+r"(fibers));
  return fibers != 0;
}
}

namespace zor_shim {

// Runs the block of `d` on the calling worker: the threads one after
// another while none reaches a barrier or warp operation, then the rest as
// fibers (ops->finish).
template <auto F>
void run_block(const zor_launch_dims* d, void** params) {
  using S = signature<decltype(F)>;
  constexpr auto seq = std::make_index_sequence<S::count>{};
  zor_block_header* block = d->block;
#ifdef ZOR_EXTERN_SHARED
  void* const dynamic_shared = zor_extern_shared_storage;
#else
  void* const dynamic_shared = d->dynamic_shared;
#endif
  const zor_block_start start = {&threadIdx, &run_thread<F>, params, dynamic_shared};
  d->ops->begin(block, &start);
  // The index variables are set after the device's call, with no call
  // between them and the threads: the bodies' reads of blockIdx and
  // blockDim are then the values just stored, which the thread-loop pass
  // can compute before the loop.
  gridDim = {d->grid_dim[0], d->grid_dim[1], d->grid_dim[2]};
  blockDim = {d->block_dim[0], d->block_dim[1], d->block_dim[2]};
  blockIdx = {d->block_idx[0], d->block_idx[1], d->block_idx[2]};
  zor_dynamic_shared = dynamic_shared;
  zor_runtime = {block, d->ops};
  const typename S::Values values = S::load(params, seq);
  const unsigned int bx = d->block_dim[0], by = d->block_dim[1], bz = d->block_dim[2];
  for (unsigned int z = 0; z < bz; ++z)
    for (unsigned int y = 0; y < by; ++y) {
      threadIdx.y = y;
      threadIdx.z = z;
      unsigned int x = 0;
      // Threads whose guards the pass has folded (all of the row without it).
      for (const unsigned int split = __zor_thread_split_point(bx, y, z); x < split; ++x) {
        threadIdx.x = x;
        S::template call<F>(values, seq);
        if (__builtin_expect(__zor_turned_into_fibers(block), 0)) {
          d->ops->finish(block);
          return;
        }
      }
      // The rest, guards and all. Unrolled: a short body costs little more
      // than the same loop in C++ one element at a time.
#pragma clang loop unroll_count(4)
      for (; x < bx; ++x) {
        threadIdx.x = x;
        S::template call<F>(values, seq);
        if (__builtin_expect(block->fibers != 0, 0)) {
          d->ops->finish(block);
          return;
        }
      }
    }
}

template <auto F>
constexpr zor_kernel_desc describe() {
  using S = signature<decltype(F)>;
  return zor_kernel_desc{ZOR_KERNEL_ABI_VERSION, S::count, &run_block<F>, S::sizes, S::aligns};
}

}  // namespace zor_shim

#define ZOR_KERNEL(name, params)                                                               \
  static void zor_body_##name params;                                                          \
  extern "C" __attribute__((visibility("default"))) const zor_kernel_desc zor_kernel_##name = \
      ::zor_shim::describe<&zor_body_##name>();                                                \
  static void zor_body_##name params

#define ZOR_GLOBAL(type, name)                                                                     \
  extern "C" __attribute__((visibility("default"))) const uint64_t zor_size_of_global_##name = sizeof(type); \
  extern "C" __attribute__((visibility("default"))) type name __asm__(ZOR_GLOBAL_SYMBOL_PREFIX #name)

// Used by the generated registration file: kernel `fn` (an expression
// naming one function) under its PTX name `symbol`, and module global `var`
// under `symbol`.
#define ZOR_REGISTER_KERNEL(id, fn, symbol)                                                   \
  extern "C" __attribute__((visibility("default"))) const zor_kernel_desc zor_registered_##id \
      __asm__(ZOR_KERNEL_SYMBOL_PREFIX symbol) = ::zor_shim::describe<fn>();
#define ZOR_REGISTER_GLOBAL(id, var, symbol)                                                         \
  extern "C" __attribute__((visibility("default"))) const uint64_t zor_registered_size_##id          \
      __asm__(ZOR_GLOBAL_SIZE_SYMBOL_PREFIX symbol) = sizeof(var);                                   \
  __asm__(".globl " ZOR_GLOBAL_SYMBOL_PREFIX symbol "\n.set " ZOR_GLOBAL_SYMBOL_PREFIX symbol ", " symbol);

#endif
