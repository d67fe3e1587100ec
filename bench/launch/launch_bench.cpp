// The metered launch beside the driver calls it makes.
//
// Times, in one process and in alternating rounds, a launch of an empty
// kernel through LaunchArgs and the replay of that launch's driver calls
// straight to the driver (protocol_replay.h), on a plain stream (binding
// and the kernel) and on a fuel-check stream (the metered-launch
// protocol). Prints the median time per launch of each and the median of
// the rounds' ratios, which is the layer's own share.
//
//   bench_launch [--rounds N] [--launches N]
//   bench_launch --count metered|replay|plain|plain-replay N
//
// --count makes N launches of one kind inside count_launches() and nothing
// else timed, for an instruction counter (bench/launch/instructions.sh runs
// it under callgrind). Run with the simulated device first on the loader
// path.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/empty_kernel.h"
#include "bench/launch/protocol_replay.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/sys/mod.h"

namespace {

using namespace gantry;
using zor::bench::Clock;
using zor::bench::fail;

enum class Kind { kMetered, kReplay, kPlain, kPlainReplay };

struct Setup : zor::bench::EmptyKernelSetup {
  Arc<CudaStream> plain;
  zor::bench::ReplayTarget target{};

  Setup() {
    plain = default_stream(ctx);
    target = {ctx->context_handle, module->module_handle, empty.function_handle,
              fuel_check->stream_handle};
  }
};

void run_one(const Setup& s, Kind kind) {
  switch (kind) {
    case Kind::kMetered:
    case Kind::kPlain: {
      LaunchArgs args(kind == Kind::kMetered ? s.fuel_check : s.plain, s.empty);
      auto r = args.launch(LaunchConfig{});
      if (!r.ok()) fail("launch: " + r.error().display());
      break;
    }
    case Kind::kReplay: {
      uint64_t verdict = 1;
      if (CUresult st = zor::bench::replay_metered_launch(s.target, 0, &verdict); st != 0) {
        fail("replay: status " + std::to_string(st));
      }
      if (verdict != 0) fail("replay: the verdict is not 0");
      break;
    }
    case Kind::kPlainReplay: {
      const driver::sys::Lib& lib = driver::sys::culib();
      CUcontext current = nullptr;
      if (lib.cuCtxGetCurrent(&current) != 0 || current != s.target.context ||
          lib.cuLaunchKernel(s.target.kernel, 1, 1, 1, 1, 1, 1, 0, s.target.stream, nullptr,
                             nullptr) != 0) {
        fail("plain replay failed");
      }
      break;
    }
  }
}

// The loop an instruction counter collects (selected by this name).
[[gnu::noinline]] void count_launches(const Setup& s, Kind kind, unsigned n) {
  for (unsigned i = 0; i < n; ++i) run_one(s, kind);
}

double microseconds_per_launch(const Setup& s, Kind kind, unsigned n) {
  const auto start = Clock::now();
  for (unsigned i = 0; i < n; ++i) run_one(s, kind);
  return zor::bench::milliseconds_since(start) * 1000.0 / n;
}

Kind parse_kind(const char* text) {
  if (std::strcmp(text, "metered") == 0) return Kind::kMetered;
  if (std::strcmp(text, "replay") == 0) return Kind::kReplay;
  if (std::strcmp(text, "plain") == 0) return Kind::kPlain;
  if (std::strcmp(text, "plain-replay") == 0) return Kind::kPlainReplay;
  fail(std::string("unknown launch kind: ") + text + " (metered, replay, plain, plain-replay)");
}

struct Row {
  const char* name;
  Kind layer, replay;
  std::vector<double> layer_us, replay_us, ratios;
};

}  // namespace

int main(int argc, char** argv) {
  zor::bench::program_name = "bench_launch";
  unsigned rounds = 15, launches = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 2 < argc) {
      const Kind kind = parse_kind(argv[i + 1]);
      const unsigned n = zor::bench::parse_count(argv[i + 2], "launch count");
      Setup s;
      for (int w = 0; w < 100; ++w) run_one(s, kind);  // first uses out of the count
      count_launches(s, kind, n);
      if (auto r = s.ctx->synchronize(); !r.ok()) fail("synchronize: " + r.error().display());
      return 0;
    }
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = zor::bench::parse_count(argv[++i], "rounds");
    } else if (arg == "--launches" && i + 1 < argc) {
      launches = zor::bench::parse_count(argv[++i], "launches");
    } else {
      fail("usage: bench_launch [--rounds N] [--launches N] | --count KIND N");
    }
  }

  Setup s;
  Row rows[] = {{"plain stream", Kind::kPlain, Kind::kPlainReplay, {}, {}, {}},
                {"fuel-check stream (metered)", Kind::kMetered, Kind::kReplay, {}, {}, {}}};
  for (Row& row : rows) {
    microseconds_per_launch(s, row.layer, launches / 10 + 1);  // warm-up
    microseconds_per_launch(s, row.replay, launches / 10 + 1);
  }
  for (unsigned r = 0; r < rounds; ++r) {
    for (Row& row : rows) {
      // Alternate which side goes first, so drift favours neither.
      double layer = 0, replay = 0;
      if (r % 2 == 0) {
        layer = microseconds_per_launch(s, row.layer, launches);
        replay = microseconds_per_launch(s, row.replay, launches);
      } else {
        replay = microseconds_per_launch(s, row.replay, launches);
        layer = microseconds_per_launch(s, row.layer, launches);
      }
      row.layer_us.push_back(layer);
      row.replay_us.push_back(replay);
      row.ratios.push_back(layer / replay);
    }
  }
  if (auto r = s.ctx->synchronize(); !r.ok()) fail("synchronize: " + r.error().display());

  std::printf("%u rounds of %u launches of an empty kernel each; medians\n\n", rounds, launches);
  std::printf("| launch | layer µs | direct replay µs | layer × replay |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (Row& row : rows) {
    std::printf("| %s | %.3f | %.3f | %.2f |\n", row.name, zor::bench::median(row.layer_us),
                zor::bench::median(row.replay_us), zor::bench::median(row.ratios));
  }
  return 0;
}
