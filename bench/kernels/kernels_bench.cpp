// The kernel language on the simulated device, called straight through its
// exports:
//   - Axpy/N: a barrier-free element-wise kernel on one worker beside the
//     same loop in C++ on one core, timed alternately in each iteration;
//     `ratio` = kernel time / loop time (the target is at most 1.2),
//     `ratio_scalar` = kernel time / the loop's time one element at a time,
//     `launch_us` = the time of an empty launch (one thread), timed beside
//     them, and `ratio_net` = (kernel time - launch_us) / loop time: the
//     kernel's threads per core without the launch's fixed cost, which
//     dominates the smaller sizes;
//   - Syncthreads/B: the cost of one __syncthreads per thread in blocks of B
//     threads (one worker): a kernel with 64 barriers minus the same kernel
//     with none, per thread and barrier;
//   - LaunchScaling/W: a compute-bound launch of 4 Mi threads on W workers;
//     `speedup` = the time on one worker / the time on W.
//
//   build/bin/bench_kernels [benchmark options]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver_abi/types.h"
#include "simdevice/include/simdevice/controls.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Driver {
#define ZOR_CU(ret, name, params, args) ret(*name) params = nullptr;
#include "driver_abi/driver.def"
#undef ZOR_CU
  decltype(&simdevice_set_launch_threads) set_launch_threads = nullptr;
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;

  Driver() {
    void* h = dlopen(SIMDEVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) die(std::string("dlopen: ") + dlerror());
#define ZOR_CU(ret, name, params, args) name = reinterpret_cast<decltype(name)>(dlsym(h, #name));
#include "driver_abi/driver.def"
#undef ZOR_CU
    set_launch_threads = reinterpret_cast<decltype(set_launch_threads)>(dlsym(h, "simdevice_set_launch_threads"));
    if (cuInit(0) != 0 || cuDevicePrimaryCtxRetain(&ctx, 0) != 0 || cuCtxSetCurrent(ctx) != 0)
      die("context setup failed");
    const std::string path = std::string(ZOR_KERNEL_DIR) + "/bench_kernels_module.so";
    if (cuModuleLoad(&module, path.c_str()) != 0) die("cannot load " + path);
  }
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "bench_kernels: %s\n", what.c_str());
    std::exit(1);
  }
  CUfunction function(const char* name) {
    CUfunction f = nullptr;
    if (cuModuleGetFunction(&f, module, name) != 0) die(std::string("no kernel ") + name);
    return f;
  }
  CUdeviceptr alloc(size_t bytes) {
    CUdeviceptr p = 0;
    if (cuMemAlloc_v2(&p, bytes) != 0) die("allocation failed");
    return p;
  }
  // Launches and waits; the seconds it took.
  double launch(CUfunction f, unsigned grid, unsigned block, std::vector<void*> args) {
    auto start = Clock::now();
    if (cuLaunchKernel(f, grid, 1, 1, block, 1, 1, 0, nullptr, args.data(), nullptr) != 0 || cuCtxSynchronize() != 0)
      die("launch failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

Driver& drv() {
  static Driver d;
  return d;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The C++ loop the axpy kernel is compared with, kept out of line so that
// it is compiled once, like the kernel; and the same loop one element at a
// time, as the kernel's threads run (their loads and stores are guarded by
// `i < n`, which vector instructions without masking cannot do).
__attribute__((noinline)) void axpy_loop(float a, const float* x, const float* y, float* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = a * x[i] + y[i];
}
__attribute__((noinline)) void axpy_scalar_loop(float a, const float* x, const float* y, float* out, uint32_t n) {
#pragma clang loop vectorize(disable) interleave(disable)
  for (uint32_t i = 0; i < n; ++i) out[i] = a * x[i] + y[i];
}

void BM_Axpy(benchmark::State& state) {
  Driver& d = drv();
  d.set_launch_threads(1);
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const unsigned block = static_cast<unsigned>(state.range(1));
  const size_t bytes = size_t{n} * 4;
  // One allocation, the arrays staggered so that x[i], y[i] and out[i] do
  // not share their low 12 address bits (which stalls loads behind stores
  // in both loops).
  const size_t stagger = 1088;
  CUdeviceptr base = d.alloc(3 * (bytes + stagger));
  CUdeviceptr x = base, y = base + bytes + stagger, out = base + 2 * (bytes + stagger);
  std::vector<float> hx(n), hy(n), hout(n);
  for (uint32_t i = 0; i < n; ++i) hx[i] = hy[i] = static_cast<float>(i % 1000);
  d.cuMemcpyHtoD_v2(x, hx.data(), bytes);
  d.cuMemcpyHtoD_v2(y, hy.data(), bytes);
  // Device memory is host memory: the loop runs on the device's buffers.
  auto* px = reinterpret_cast<const float*>(x);
  auto* py = reinterpret_cast<const float*>(y);
  auto* pout = reinterpret_cast<float*>(out);
  CUfunction f = d.function("axpy"), empty = d.function("nothing");
  float a = 1.5f;
  double kernel_total = 0, loop_total = 0, scalar_total = 0, launch_total = 0;
  for (auto _ : state) {
    // Each launch follows a C++ loop, so that both find the worker in the
    // same state (idle since the previous launch).
    launch_total += d.launch(empty, 1, 1, {});
    auto start = Clock::now();
    axpy_loop(a, px, py, pout, n);
    benchmark::ClobberMemory();
    double l = seconds(start);
    double k = d.launch(f, (n + block - 1) / block, block, {&a, &x, &y, &out, const_cast<uint32_t*>(&n)});
    start = Clock::now();
    axpy_scalar_loop(a, px, py, pout, n);
    benchmark::ClobberMemory();
    double sl = seconds(start);
    kernel_total += k;
    loop_total += l;
    scalar_total += sl;
    state.SetIterationTime(k);
  }
  state.counters["kernel_ns/elem"] = kernel_total / state.iterations() / n * 1e9;
  state.counters["loop_ns/elem"] = loop_total / state.iterations() / n * 1e9;
  state.counters["scalar_ns/elem"] = scalar_total / state.iterations() / n * 1e9;
  state.counters["ratio"] = kernel_total / loop_total;
  state.counters["ratio_scalar"] = kernel_total / scalar_total;
  state.counters["launch_us"] = launch_total / state.iterations() * 1e6;
  state.counters["ratio_net"] = (kernel_total - launch_total) / loop_total;
  d.cuMemFree_v2(base);
}
// In the core's cache (64 Ki elements, 768 KiB), in the shared cache (1 Mi
// elements, 12 MiB) and from memory (16 Mi elements, 192 MiB), in blocks of
// 256 and 1024 threads.
BENCHMARK(BM_Axpy)
    ->ArgsProduct({{1 << 16, 1 << 20, 1 << 24}, {256, 1024}})
    ->ArgNames({"n", "block"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Syncthreads(benchmark::State& state) {
  Driver& d = drv();
  d.set_launch_threads(1);
  const unsigned block = static_cast<unsigned>(state.range(0)), blocks = 64;
  CUdeviceptr out = d.alloc(size_t{block} * blocks * 4);
  CUfunction f = d.function("barriers");
  uint32_t rounds = 64, none = 0;
  double with = 0, without = 0;
  for (auto _ : state) {
    double w = d.launch(f, blocks, block, {&rounds, &out});
    double wo = d.launch(f, blocks, block, {&none, &out});
    with += w;
    without += wo;
    state.SetIterationTime(w);
  }
  state.counters["ns_per_thread_barrier"] =
      (with - without) / state.iterations() / (static_cast<double>(rounds) * block * blocks) * 1e9;
  d.cuMemFree_v2(out);
}
BENCHMARK(BM_Syncthreads)->Arg(32)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);

double scaling_launch(Driver& d, unsigned workers, CUdeviceptr x, CUdeviceptr out, uint32_t n) {
  d.set_launch_threads(static_cast<int>(workers));
  return d.launch(d.function("iterate"), (n + 255) / 256, 256, {&x, &out, &n});
}

void BM_LaunchScaling(benchmark::State& state) {
  Driver& d = drv();
  const unsigned workers = static_cast<unsigned>(state.range(0));
  const uint32_t n = 1u << 22;
  CUdeviceptr x = d.alloc(size_t{n} * 4), out = d.alloc(size_t{n} * 4);
  d.cuMemsetD32_v2(x, 0x3f800000u, n);
  // The one-worker time, measured beside each iteration on the same buffers.
  double total = 0, base = 0;
  for (auto _ : state) {
    double t = scaling_launch(d, workers, x, out, n);
    base += scaling_launch(d, 1, x, out, n);
    total += t;
    state.SetIterationTime(t);
  }
  state.counters["speedup"] = base / total;
  state.counters["workers"] = workers;
  d.cuMemFree_v2(x);
  d.cuMemFree_v2(out);
}

void scaling_args(benchmark::internal::Benchmark* b) {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 1; w < all; w *= 2) b->Arg(w);
  b->Arg(all);
}
BENCHMARK(BM_LaunchScaling)->Apply(scaling_args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
