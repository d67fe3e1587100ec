// Asynchronous streams beside inline ones, in one process.
//
// Times short work on the simulated device's asynchronous streams and the
// same work with the streams inline (everything on the calling thread), in
// alternating rounds, switching with simdevice_set_stream_mode:
//   - a launch of an empty kernel and a synchronise of its stream, straight
//     to the driver;
//   - a burst of 64 such launches and one synchronise, per launch;
//   - the GPU layer's metered launch of the empty kernel on a fuel-check
//     stream (its protocol's driver calls with event records and waits).
// Prints the median time of each, and the median of the rounds' ratios
// (async / inline).
//
// Then what an idle device costs: after a burst of launches on an
// asynchronous stream, the processor time the whole process uses while the
// host sleeps for 20 ms (the workers' bounded spin before they sleep), and
// the same with nothing run before.
//
//   bench_streams [--rounds N] [--launches N]
//
// Run with the simulated device first on the loader path.
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/empty_kernel.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/sys/mod.h"

namespace {

using namespace gantry;
using zor::bench::Clock;
using zor::bench::fail;

enum class Kind { kLaunchSync, kBurst, kMetered };
constexpr unsigned kBurst = 64;

struct Setup : zor::bench::EmptyKernelSetup {
  decltype(&simdevice_set_stream_mode) set_mode = nullptr;

  Setup() {
    set_mode = reinterpret_cast<decltype(set_mode)>(
        dlsym(driver::sys::culib().handle, "simdevice_set_stream_mode"));
    if (set_mode == nullptr) fail("the driver on the loader path is not the simulated device");
    // The raw launches go to the legacy stream of the current context.
    if (driver::sys::culib().cuCtxSetCurrent(ctx->context_handle) != 0) fail("cuCtxSetCurrent failed");
  }
  void mode(int m) const {
    if (set_mode(m) != 0) fail("simdevice_set_stream_mode failed");
  }
};

void launch_raw(const Setup& s) {
  const driver::sys::Lib& lib = driver::sys::culib();
  if (lib.cuLaunchKernel(s.empty.function_handle, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr) != 0)
    fail("cuLaunchKernel failed");
}

void sync_raw() {
  if (driver::sys::culib().cuStreamSynchronize(nullptr) != 0) fail("cuStreamSynchronize failed");
}

// One unit of each kind; returns how many launches it made.
unsigned run_one(const Setup& s, Kind kind) {
  switch (kind) {
    case Kind::kLaunchSync:
      launch_raw(s);
      sync_raw();
      return 1;
    case Kind::kBurst:
      for (unsigned i = 0; i < kBurst; ++i) launch_raw(s);
      sync_raw();
      return kBurst;
    case Kind::kMetered: {
      LaunchArgs args(s.fuel_check, s.empty);
      auto r = args.launch(LaunchConfig{});
      if (!r.ok()) fail("metered launch: " + r.error().display());
      return 1;
    }
  }
  return 0;
}

double microseconds_per_launch(const Setup& s, Kind kind, unsigned launches) {
  unsigned made = 0;
  const auto start = Clock::now();
  while (made < launches) made += run_one(s, kind);
  return zor::bench::milliseconds_since(start) * 1000.0 / made;
}

double process_cpu_microseconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Processor time of the whole process while the host sleeps for 20 ms.
double idle_cpu_microseconds(const Setup& s, bool work_first) {
  if (work_first) run_one(s, Kind::kBurst);
  const double before = process_cpu_microseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return process_cpu_microseconds() - before;
}

struct Row {
  const char* name;
  Kind kind;
  std::vector<double> async_us, inline_us, ratios;
};

}  // namespace

int main(int argc, char** argv) {
  zor::bench::program_name = "bench_streams";
  unsigned rounds = 15, launches = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = zor::bench::parse_count(argv[++i], "rounds");
    } else if (arg == "--launches" && i + 1 < argc) {
      launches = zor::bench::parse_count(argv[++i], "launches");
    } else {
      fail("usage: bench_streams [--rounds N] [--launches N]");
    }
  }

  Setup s;
  Row rows[] = {{"launch + synchronise, empty kernel", Kind::kLaunchSync, {}, {}, {}},
                {"64 launches + one synchronise, per launch", Kind::kBurst, {}, {}, {}},
                {"metered launch (fuel-check stream)", Kind::kMetered, {}, {}, {}}};
  for (int m : {SIMDEVICE_STREAMS_ASYNC, SIMDEVICE_STREAMS_INLINE}) {
    s.mode(m);
    for (Row& row : rows) microseconds_per_launch(s, row.kind, launches / 10 + 1);  // warm-up
  }
  for (unsigned r = 0; r < rounds; ++r) {
    for (Row& row : rows) {
      // Alternate which mode goes first, so drift favours neither.
      double async_us = 0, inline_us = 0;
      for (int k = 0; k < 2; ++k) {
        const bool async_now = (k == 0) == (r % 2 == 0);
        s.mode(async_now ? SIMDEVICE_STREAMS_ASYNC : SIMDEVICE_STREAMS_INLINE);
        (async_now ? async_us : inline_us) = microseconds_per_launch(s, row.kind, launches);
      }
      row.async_us.push_back(async_us);
      row.inline_us.push_back(inline_us);
      row.ratios.push_back(async_us / inline_us);
    }
  }

  s.mode(SIMDEVICE_STREAMS_ASYNC);
  std::vector<double> idle_after, idle_cold;
  for (int r = 0; r < 9; ++r) {
    idle_after.push_back(idle_cpu_microseconds(s, true));
    idle_cold.push_back(idle_cpu_microseconds(s, false));
  }
  if (auto r = s.ctx->synchronize(); !r.ok()) fail("synchronize: " + r.error().display());

  std::printf("%u rounds of %u launches each, asynchronous and inline streams alternating; medians\n\n",
              rounds, launches);
  std::printf("| work | async µs | inline µs | async × inline |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (Row& row : rows) {
    std::printf("| %s | %.3f | %.3f | %.2f |\n", row.name, zor::bench::median(row.async_us),
                zor::bench::median(row.inline_us), zor::bench::median(row.ratios));
  }
  std::printf("\nProcessor time of the whole process while the host sleeps 20 ms (asynchronous streams), median of 9\n\n");
  std::printf("| before the sleep | CPU µs |\n|---|---:|\n");
  std::printf("| a burst of %u launches | %.0f |\n", kBurst, zor::bench::median(idle_after));
  std::printf("| nothing | %.0f |\n", zor::bench::median(idle_cold));
  return 0;
}
