// The challenge library on the simulated device, each operation beside a
// plain C++ reference doing the same bulk work.
//
// For each query count (database 100 x query_count vectors of 250 floats):
//   - generate_instance on the default stream, from the call to its
//     return (the instance is released afterwards, untimed), beside a fill
//     of the same bytes: a fresh buffer of as many floats written by as
//     many threads as the device runs launches with, each float a simple
//     hash of its index;
//   - evaluate_average_distance of a valid solution on the same instance,
//     beside the same sum of distances in plain C++ on one thread (the
//     kernel runs as one GPU thread).
// Runs are interleaved and repeated; the program prints the median of
// each and the ratio (library / reference).
//
// Usage: bench_challenge [--threads N] [--repeat N] [QUERY_COUNT...]
//   (defaults: the machine's hardware concurrency, 5, and 1000 10000). Run
//   with the simulated device first on the loader path, e.g.
//   LD_LIBRARY_PATH=build/lib/simdevice build/bin/bench_challenge
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_main.h"
#include "challenges/src/vector_search/evaluate.h"
#include "challenges/src/vector_search/generate.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "gantry/src/driver/sys/mod.h"

namespace {

using zor::bench::Clock;
using zor::bench::fail;
using zor::bench::median;
using zor::bench::milliseconds_since;
using zor::vector_search::Challenge;

// The reference fill: `count` floats in a fresh buffer, split evenly over
// `threads` threads, each a hash of its index in [-1, 1).
float reference_fill(uint64_t count, unsigned threads) {
  std::unique_ptr<float[]> out(new float[count]);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    const uint64_t begin = count * t / threads;
    const uint64_t end = count * (t + 1) / threads;
    pool.emplace_back([&out, begin, end] {
      for (uint64_t i = begin; i < end; ++i) {
        uint64_t z = i * 0x9E3779B97F4A7C15ull;
        z ^= z >> 29;
        z *= 0xBF58476D1CE4E5B9ull;
        z ^= z >> 32;
        out[i] = static_cast<float>(static_cast<uint32_t>(z >> 40)) * 1.1920929e-07f - 1.0f;
      }
    });
  }
  for (auto& t : pool) t.join();
  return out[count / 2];  // keeps the fill from being optimised away
}

// The reference evaluation: the kernel's sums, in the same order, in float.
float reference_score(const std::vector<float>& queries, const std::vector<float>& database,
                      const std::vector<uint64_t>& indexes) {
  const uint64_t dims = 250;
  float total = 0.0f;
  for (uint64_t i = 0; i < indexes.size(); ++i) {
    float squared = 0.0f;
    for (uint64_t d = 0; d < dims; ++d) {
      const float diff = queries[i * dims + d] - database[indexes[i] * dims + d];
      squared = squared + diff * diff;
    }
    total = total + std::sqrt(squared);
  }
  return total / static_cast<float>(indexes.size());
}

}  // namespace

int main(int argc, char** argv) {
  const zor::bench::Options options = zor::bench::parse_options(argc, argv, "bench_challenge", 5, {1000, 10000});
  const unsigned threads = options.threads;
  const unsigned repeat = options.repeat;
  const std::vector<uint32_t>& query_counts = options.query_counts;

  auto c = gantry::CudaContext::create(0);
  if (!c.ok()) fail("context: " + c.error().display());
  gantry::Arc<gantry::CudaContext> ctx = std::move(c.value());
  zor::bench::set_launch_threads(threads);
  auto m = gantry::load_module(ctx, gantry::Ptx::from_file(std::string(ZOR_KERNEL_DIR) + "/vector_search.so"));
  if (!m.ok()) fail("vector_search module: " + m.error().display());
  gantry::Arc<gantry::CudaModule> module = std::move(m.value());
  gantry::Arc<gantry::CudaStream> stream = gantry::default_stream(ctx);

  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  std::printf("%u worker threads, median of %u runs\n", threads, repeat);
  std::printf("%-28s %8s %12s %14s %8s\n", "operation", "queries", "library ms", "reference ms", "ratio");
  for (uint32_t query_count : query_counts) {
    const uint64_t floats = uint64_t{250} * 100 * query_count + uint64_t{250} * query_count;
    std::vector<double> generate_ms, fill_ms;
    float sink = 0.0f;
    for (unsigned r = 0; r < repeat; ++r) {
      Clock::time_point start = Clock::now();
      auto made = zor::vector_search::generate_instance(zor::vector_search::Seed(seed),
                                                        zor::vector_search::Track{query_count}, module.clone(),
                                                        stream.clone());
      generate_ms.push_back(milliseconds_since(start));
      if (!made.ok()) fail("generate_instance: " + made.error().display());
      { Challenge released = std::move(made.value()); }
      start = Clock::now();
      sink = sink + reference_fill(floats, threads);
      fill_ms.push_back(milliseconds_since(start));
    }
    std::printf("%-28s %8u %12.2f %14.2f %8.2f\n", "generate_instance", query_count, median(generate_ms),
                median(fill_ms), median(generate_ms) / median(fill_ms));

    auto made = zor::vector_search::generate_instance(zor::vector_search::Seed(seed),
                                                      zor::vector_search::Track{query_count}, module.clone(),
                                                      stream.clone());
    if (!made.ok()) fail("generate_instance: " + made.error().display());
    const Challenge& challenge = made.value();
    zor::vector_search::Solution solution;
    for (uint64_t i = 0; i < query_count; ++i) solution.indexes.push_back((i * 7919) % challenge.database_count);
    auto queries = gantry::memcpy_dtov(stream, challenge.query_vectors);
    auto database = gantry::memcpy_dtov(stream, challenge.database_vectors);
    if (!queries.ok() || !database.ok()) fail("reading the instance back");
    std::vector<double> evaluate_ms, score_ms;
    for (unsigned r = 0; r < repeat; ++r) {
      Clock::time_point start = Clock::now();
      auto score = zor::vector_search::evaluate_average_distance(challenge, solution, module.clone(), stream.clone());
      evaluate_ms.push_back(milliseconds_since(start));
      if (!score.ok()) fail("evaluate_average_distance: " + score.error().display());
      start = Clock::now();
      const float reference = reference_score(queries.value(), database.value(), solution.indexes);
      score_ms.push_back(milliseconds_since(start));
      if (reference != score.value()) fail("the scores differ");
    }
    std::printf("%-28s %8u %12.2f %14.2f %8.2f\n", "evaluate_average_distance", query_count, median(evaluate_ms),
                median(score_ms), median(evaluate_ms) / median(score_ms));
    if (sink == 12345.0f) std::printf(" ");
  }
  return 0;
}
