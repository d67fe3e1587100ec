// What the whole-process benchmarks of the simulated device share: their
// command line (query counts, --threads N, --repeat N), failing with a
// message, timing, medians, and setting the device's launch workers.
//
// Header only; each benchmark names itself once in parse_options.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gantry/src/driver/sys/mod.h"
#include "simdevice/include/simdevice/controls.h"

namespace zor::bench {

using Clock = std::chrono::steady_clock;

// The benchmark's name, for its messages.
inline const char* program_name = "bench";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
  std::exit(1);
}

inline double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A decimal count from 1 to 1000000, or the benchmark fails naming `what`.
inline unsigned parse_count(const char* text, const char* what) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n == 0 || n > 1000000) fail(std::string("bad ") + what + ": " + text);
  return static_cast<unsigned>(n);
}

struct Options {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  unsigned repeat = 1;
  std::vector<uint32_t> query_counts;
};

// [QUERY_COUNT...] [--threads N] [--repeat N]; without query counts the
// defaults given.
inline Options parse_options(int argc, char** argv, const char* program, unsigned default_repeat,
                             std::vector<uint32_t> default_query_counts) {
  program_name = program;
  Options options;
  options.repeat = default_repeat;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      options.threads = parse_count(argv[++i], "thread count");
    } else if (arg == "--repeat" && i + 1 < argc) {
      options.repeat = parse_count(argv[++i], "repeat count");
    } else {
      options.query_counts.push_back(parse_count(argv[i], "query count"));
    }
  }
  if (options.query_counts.empty()) options.query_counts = std::move(default_query_counts);
  return options;
}

// Runs every later launch on `threads` workers of the simulated device
// (the driver the GPU layer opened must be the simulated device).
inline void set_launch_threads(unsigned threads) {
  auto set = reinterpret_cast<decltype(&simdevice_set_launch_threads)>(
      dlsym(gantry::driver::sys::culib().handle, "simdevice_set_launch_threads"));
  if (set == nullptr) fail("the driver on the loader path is not the simulated device");
  set(static_cast<int>(threads));
}

}  // namespace zor::bench
