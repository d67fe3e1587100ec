// GPU layer costs on the simulated device: one launch of an empty kernel
// on a plain stream and on a fuel-check stream (the metered-launch
// protocol), and one zeroed allocation with its release.
//
// Run with the simulated device first on the loader path, e.g.
//   LD_LIBRARY_PATH=build/lib/simdevice build/bin/bench_gpu
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"

namespace {

using namespace gantry;

struct Setup {
  Arc<CudaContext> ctx;
  Arc<CudaModule> module;
  CudaFunction empty;

  Setup() {
    auto c = CudaContext::create(0);
    if (!c.ok()) fail("context", c.error());
    ctx = std::move(c.value());
    auto m = load_module(ctx, Ptx::from_file(std::string(ZOR_KERNEL_DIR) + "/test_kernels.so"));
    if (!m.ok()) fail("module", m.error());
    module = std::move(m.value());
    auto f = load_function(module, "empty_kernel");
    if (!f.ok()) fail("empty_kernel", f.error());
    empty = std::move(f.value());
  }
  [[noreturn]] static void fail(const char* what, const DriverError& e) {
    std::fprintf(stderr, "bench_gpu: %s: %s\n", what, e.display().c_str());
    std::exit(1);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void launch_empty(benchmark::State& state, const Arc<CudaStream>& stream) {
  Setup& s = setup();
  for (auto _ : state) {
    LaunchArgs args(stream, s.empty);
    auto r = args.launch(LaunchConfig{});
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  if (auto r = stream->synchronize(); !r.ok()) state.SkipWithError("synchronize failed");
}

void BM_LaunchPlainStream(benchmark::State& state) {
  launch_empty(state, default_stream(setup().ctx));
}
BENCHMARK(BM_LaunchPlainStream);

void BM_LaunchFuelCheckStream(benchmark::State& state) {
  launch_empty(state, fuel_check_stream(setup().ctx));
}
BENCHMARK(BM_LaunchFuelCheckStream);

// The same with event tracking off: the protocol's buffers then carry no
// events, which removes most of its driver calls.
void BM_LaunchFuelCheckStreamNoEvents(benchmark::State& state) {
  setup().ctx->disable_event_tracking();
  launch_empty(state, fuel_check_stream(setup().ctx));
  setup().ctx->enable_event_tracking();
}
BENCHMARK(BM_LaunchFuelCheckStreamNoEvents);

// The floor of any driver-backed operation: binding, one driver call.
void BM_BindToThread(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (!s.ctx->bind_to_thread().ok()) {
      state.SkipWithError("bind failed");
      break;
    }
  }
}
BENCHMARK(BM_BindToThread);

void BM_AllocZerosAndRelease(benchmark::State& state) {
  auto stream = default_stream(setup().ctx);
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    auto b = alloc_zeros<float>(stream, n);
    if (!b.ok()) {
      state.SkipWithError(b.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(b.value().device_ptr);
  }
}
BENCHMARK(BM_AllocZerosAndRelease)->Arg(1)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
