// Loading and resolving the binding tables.
//
// FirstUse/<lib>: the cost of the first call into a library in a fresh
// process (candidate search, dlopen, resolving every entry point), timed in
// a forked child per iteration so that nothing is cached in this process.
// Resolve/<lib>: resolving every entry point of an already opened library.
// MeteredCall / DirectCall: one cuBLAS entry point (cublasGetCudartVersion,
// which needs no handle) through the metered wrapper and straight through
// the table; the difference is the metering's cost.
// Run with the driver to measure on the loader path, e.g.
//   LD_LIBRARY_PATH=build/lib/simdevice build/bin/bench_gpu_tables
// Libraries that cannot be opened are reported as skipped.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/cublaslt/sys/mod.h"
#include "gantry/src/curand/sys/mod.h"
#include "gantry/src/loader/loader.h"
#include "gantry/src/driver/sys/mod.h"
#include "gantry/src/nvrtc/sys/mod.h"
#include "gantry/src/runtime/sys/mod.h"
#include "support/panic.h"

namespace {

struct Library {
  const char* base;
  std::function<void()> first_use;          // culib()
  std::function<void(void*)> resolve;       // from_library(handle)
};

const Library kLibraries[] = {
    {"cuda", [] { (void)gantry::driver::sys::culib(); },
     [](void* h) { benchmark::DoNotOptimize(gantry::driver::sys::from_library(h)); }},
    {"cublas", [] { (void)gantry::cublas::sys::culib(); },
     [](void* h) { benchmark::DoNotOptimize(gantry::cublas::sys::from_library(h)); }},
    {"cublasLt", [] { (void)gantry::cublaslt::sys::culib(); },
     [](void* h) { benchmark::DoNotOptimize(gantry::cublaslt::sys::from_library(h)); }},
    {"curand", [] { (void)gantry::curand::sys::culib(); },
     [](void* h) { benchmark::DoNotOptimize(gantry::curand::sys::from_library(h)); }},
    {"nvrtc", [] { (void)gantry::nvrtc::sys::culib(); },
     [](void* h) { benchmark::DoNotOptimize(gantry::nvrtc::sys::from_library(h)); }},
    {"cudart", [] { (void)gantry::runtime::sys::culib(); },
     [](void* h) { benchmark::DoNotOptimize(gantry::runtime::sys::from_library(h)); }},
};

void* open_quietly(const char* base) {
  for (const std::string& name : gantry::driver::sys::get_lib_name_candidates(base)) {
    if (void* h = dlopen(name.c_str(), RTLD_LAZY)) return h;
  }
  return nullptr;
}

// Runs `body` in a forked child and returns its duration in seconds, or a
// negative value when the child failed.
double time_in_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double seconds = -1;
    try {
      const auto start = std::chrono::steady_clock::now();
      body();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (const zor::Panic&) {
    }
    (void)!write(fds[1], &seconds, sizeof seconds);
    _exit(0);
  }
  close(fds[1]);
  double seconds = -1;
  if (read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return seconds;
}

void BM_FirstUse(benchmark::State& state, const Library* lib) {
  for (auto _ : state) {
    const double seconds = time_in_child(lib->first_use);
    if (seconds < 0) {
      state.SkipWithError((std::string(lib->base) + " cannot be opened here").c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_Resolve(benchmark::State& state, const Library* lib) {
  void* h = open_quietly(lib->base);
  if (h == nullptr) {
    state.SkipWithError((std::string(lib->base) + " cannot be opened here").c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) lib->resolve(h);
}

void BM_MeteredCall(benchmark::State& state) {
  if (open_quietly("cublas") == nullptr) {
    state.SkipWithError("cublas cannot be opened here");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(gantry::cublas::sys::cublasGetCudartVersion());
}

void BM_DirectCall(benchmark::State& state) {
  if (open_quietly("cublas") == nullptr) {
    state.SkipWithError("cublas cannot be opened here");
    for (auto _ : state) {
    }
    return;
  }
  auto* fn = gantry::cublas::sys::culib().cublasGetCudartVersion;
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) benchmark::DoNotOptimize(fn());
}

const bool kRegistered = [] {
  // Every first use runs before anything is opened in this process (a
  // child inherits what its parent has mapped).
  for (const Library& lib : kLibraries) {
    benchmark::RegisterBenchmark((std::string("FirstUse/") + lib.base).c_str(), BM_FirstUse, &lib)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(lib.base == std::string("cuda") ? 50 : 5);
  }
  for (const Library& lib : kLibraries) {
    benchmark::RegisterBenchmark((std::string("Resolve/") + lib.base).c_str(), BM_Resolve, &lib)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("MeteredCall/cublasGetCudartVersion", BM_MeteredCall);
  benchmark::RegisterBenchmark("DirectCall/cublasGetCudartVersion", BM_DirectCall);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
