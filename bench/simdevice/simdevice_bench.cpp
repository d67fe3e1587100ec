// Costs of the simulated device's hot calls, called straight through its
// exports (no GPU layer in between): the floor under every GPU-layer call.
//
//   build/bin/bench_simdevice [--library PATH] [benchmark options]
//
// --library times another build of the device (for example the previous
// commit's) in the same way, so two builds can be compared in one run of
// this script's caller. Streams are asynchronous unless
// ZOR_SIMDEVICE_STREAMS=inline (the rows named Inline switch them
// themselves).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "driver_abi/types.h"

namespace {

struct Driver {
#define ZOR_CU(ret, name, params, args) ret(*name) params = nullptr;
#include "driver_abi/driver.def"
#undef ZOR_CU
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;
  CUfunction empty = nullptr;
  CUfunction fill = nullptr;
  CUfunction finalize = nullptr;
  int (*set_stream_mode)(int) = nullptr;  // the device's control

  explicit Driver(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) die(std::string("dlopen: ") + dlerror());
#define ZOR_CU(ret, name, params, args) name = reinterpret_cast<decltype(name)>(dlsym(h, #name));
#include "driver_abi/driver.def"
#undef ZOR_CU
    if (cuInit(0) != 0 || cuDevicePrimaryCtxRetain(&ctx, 0) != 0 || cuCtxSetCurrent(ctx) != 0)
      die("context setup failed");
    const std::string kernels = std::string(ZOR_KERNEL_DIR) + "/test_kernels.so";
    if (cuModuleLoad(&module, kernels.c_str()) != 0 || cuModuleGetFunction(&empty, module, "empty_kernel") != 0 ||
        cuModuleGetFunction(&fill, module, "fill_u32") != 0)
      die("cannot load empty_kernel and fill_u32 from " + kernels);
    set_stream_mode = reinterpret_cast<int (*)(int)>(dlsym(h, "simdevice_set_stream_mode"));
    if (set_stream_mode == nullptr) die("the device has no simdevice_set_stream_mode");
    cuModuleGetFunction(&finalize, module, "finalize_kernel");  // optional
  }
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "bench_simdevice: %s\n", what.c_str());
    std::exit(1);
  }
};

const char* g_library = SIMDEVICE_LIBRARY;

Driver& drv() {
  static Driver d(g_library);
  return d;
}

void check(benchmark::State& state, CUresult r, const char* what) {
  if (r != 0) state.SkipWithError((std::string(what) + " failed: " + std::to_string(r)).c_str());
}

void BM_CtxGetCurrent(benchmark::State& state) {
  Driver& d = drv();
  CUcontext c = nullptr;
  for (auto _ : state) {
    d.cuCtxGetCurrent(&c);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CtxGetCurrent);

void BM_CtxSetCurrentSame(benchmark::State& state) {
  Driver& d = drv();
  for (auto _ : state) benchmark::DoNotOptimize(d.cuCtxSetCurrent(d.ctx));
}
BENCHMARK(BM_CtxSetCurrentSame);

void BM_EventCreateDestroy(benchmark::State& state) {
  Driver& d = drv();
  for (auto _ : state) {
    CUevent e = nullptr;
    d.cuEventCreate(&e, 2);
    d.cuEventDestroy_v2(e);
  }
}
BENCHMARK(BM_EventCreateDestroy);

void BM_EventRecordQuery(benchmark::State& state) {
  Driver& d = drv();
  CUevent e = nullptr;
  d.cuEventCreate(&e, 2);
  for (auto _ : state) {
    d.cuEventRecord(e, nullptr);
    benchmark::DoNotOptimize(d.cuEventQuery(e));
  }
  d.cuEventDestroy_v2(e);
}
BENCHMARK(BM_EventRecordQuery);

void BM_StreamCreateDestroy(benchmark::State& state) {
  Driver& d = drv();
  for (auto _ : state) {
    CUstream s = nullptr;
    d.cuStreamCreate(&s, 1);
    d.cuStreamDestroy_v2(s);
  }
}
BENCHMARK(BM_StreamCreateDestroy);

void BM_AllocFree8(benchmark::State& state) {
  Driver& d = drv();
  for (auto _ : state) {
    CUdeviceptr p = 0;
    d.cuMemAllocAsync(&p, 8, nullptr);
    d.cuMemFreeAsync(p, nullptr);
  }
}
BENCHMARK(BM_AllocFree8);

// Many live allocations: N buffers of assorted sizes made, then freed in a
// shuffled order, with a copy into each (an address lookup) in between;
// time per buffer. The device keeps its allocations sorted by address, so
// this is where the table's lookups, insertions and removals show at scale.
void BM_ManyLiveAllocations(benchmark::State& state) {
  Driver& d = drv();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<CUdeviceptr> live(n);
  std::vector<size_t> order(n);
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[next() % i]);
  uint64_t word = 1;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) check(state, d.cuMemAlloc_v2(&live[i], 8 + next() % 4096), "alloc");
    for (size_t i : order) check(state, d.cuMemcpyHtoD_v2(live[i], &word, sizeof word), "copy");
    for (size_t i : order) check(state, d.cuMemFree_v2(live[i]), "free");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ManyLiveAllocations)->Arg(1000)->Arg(20000);

void BM_CopyRoundTrip8(benchmark::State& state) {
  Driver& d = drv();
  CUdeviceptr p = 0;
  d.cuMemAlloc_v2(&p, 8);
  uint64_t in = 1, out = 0;
  for (auto _ : state) {
    d.cuMemcpyHtoDAsync_v2(p, &in, 8, nullptr);
    d.cuMemsetD8Async(p, 0, 8, nullptr);
    d.cuMemcpyDtoHAsync_v2(&out, p, 8, nullptr);
    benchmark::DoNotOptimize(out);
  }
  d.cuMemFree_v2(p);
}
BENCHMARK(BM_CopyRoundTrip8);

void BM_LaunchEmptyAndSync(benchmark::State& state) {
  Driver& d = drv();
  for (auto _ : state) {
    check(state, d.cuLaunchKernel(d.empty, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), "launch");
    d.cuStreamSynchronize(nullptr);
  }
}
BENCHMARK(BM_LaunchEmptyAndSync);

// Streams run inline while it lives (every launch runs before the call
// returns), as ZOR_SIMDEVICE_STREAMS=inline makes them: what is timed is
// the launch path itself, not a worker's hand-over. With several
// benchmark threads only the first switches (the others wait for it at
// the start and end of the timed loop).
class InlineStreams {
 public:
  InlineStreams(Driver& d, const benchmark::State& state) : d_(d), first_(state.thread_index() == 0) {
    if (first_) d_.set_stream_mode(1);
  }
  ~InlineStreams() {
    if (first_) d_.set_stream_mode(0);
  }
  InlineStreams(const InlineStreams&) = delete;
  InlineStreams& operator=(const InlineStreams&) = delete;

 private:
  Driver& d_;
  bool first_;
};

// A launch of the empty kernel on an inline stream: checking the function,
// stream and dimensions, the launch's own record, one block run.
// With several threads, each launching on the default stream of its own
// binding of the context: what the launch path shares between threads.
void BM_LaunchEmptyInline(benchmark::State& state) {
  Driver& d = drv();
  d.cuCtxSetCurrent(d.ctx);
  InlineStreams inline_streams(d, state);
  for (auto _ : state)
    check(state, d.cuLaunchKernel(d.empty, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), "launch");
}
BENCHMARK(BM_LaunchEmptyInline)->Threads(1)->Threads(4);

// The same with three parameters to copy (fill_u32 of no elements).
void BM_LaunchParamsInline(benchmark::State& state) {
  Driver& d = drv();
  InlineStreams inline_streams(d, state);
  CUdeviceptr out = 0;
  uint32_t value = 7, n = 0;
  void* params[] = {&out, &value, &n};
  for (auto _ : state)
    check(state, d.cuLaunchKernel(d.fill, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), "launch");
}
BENCHMARK(BM_LaunchParamsInline);

// The lookup of an existing function by name, as the metered launch
// protocol makes it for finalize_kernel on every launch; with several
// threads at once, what the lookups share.
void BM_ModuleGetFunction(benchmark::State& state) {
  Driver& d = drv();
  d.cuCtxSetCurrent(d.ctx);
  CUfunction f = nullptr;
  for (auto _ : state) {
    check(state, d.cuModuleGetFunction(&f, d.module, "fill_u32"), "cuModuleGetFunction");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ModuleGetFunction)->Threads(1)->Threads(4);

// The driver calls of one metered launch of an empty kernel in single-stream
// mode with event tracking on: the kernel, the protocol's three one-word
// buffers (each with a read and a write event), the finalize launch, the
// read-back and the releases, with the layer's binding before each.
void BM_MeteredLaunchCalls(benchmark::State& state) {
  Driver& d = drv();
  if (d.finalize == nullptr) {
    state.SkipWithError("test_kernels has no finalize_kernel");
    return;
  }
  auto bind = [&] {
    CUcontext c = nullptr;
    d.cuCtxGetCurrent(&c);
    if (c != d.ctx) d.cuCtxSetCurrent(d.ctx);
  };
  for (auto _ : state) {
    bind();
    d.cuLaunchKernel(d.empty, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr);
    CUdeviceptr buf[3] = {};
    CUevent ev[6] = {};
    uint64_t fuel = 5, verdict = 1;
    for (int i = 0; i < 3; ++i) {
      bind();
      d.cuMemAllocAsync(&buf[i], 8, nullptr);
      bind();
      d.cuEventCreate(&ev[2 * i], 2);
      bind();
      d.cuEventCreate(&ev[2 * i + 1], 2);
      bind();
      if (i == 0) {
        d.cuMemcpyHtoDAsync_v2(buf[i], &fuel, 8, nullptr);
      } else {
        d.cuMemsetD8Async(buf[i], 0, 8, nullptr);
      }
      bind();
      d.cuEventRecord(ev[2 * i + 1], nullptr);
    }
    void* params[3] = {&buf[0], &buf[1], &buf[2]};
    bind();
    d.cuLaunchKernel(d.finalize, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr);
    for (int i = 0; i < 3; ++i) {
      bind();
      d.cuEventRecord(ev[2 * i + 1], nullptr);
    }
    bind();
    d.cuMemcpyDtoHAsync_v2(&verdict, buf[2], 8, nullptr);
    bind();
    d.cuEventRecord(ev[4], nullptr);
    for (int i = 0; i < 3; ++i) {
      bind();
      d.cuMemFreeAsync(buf[i], nullptr);
      bind();
      d.cuEventDestroy_v2(ev[2 * i]);
      bind();
      d.cuEventDestroy_v2(ev[2 * i + 1]);
    }
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_MeteredLaunchCalls);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      g_library = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  std::printf("device: %s\n", g_library);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
