// exhaustive_search on the simulated device beside a plain C++ brute force.
//
// For each query count the program generates one instance with the
// challenge library (query_count queries, 100 x query_count database
// vectors of 250 floats, a fixed seed; not timed), then times, interleaved
// and repeated:
//   - the plug-in: one entry_point call of lib/libexhaustive_search.so, as
//     the host makes it (fuel-check stream, its own kernel module, default
//     hyperparameters), from the call to its return;
//   - the reference: the same search in plain C++ on as many threads as the
//     simulated device runs launches with, queries split evenly, with the
//     same float arithmetic (built without fused multiply-add).
// Both answers must agree index for index. It prints the median of each
// and their ratio (plug-in / reference).
//
// Usage: bench_exhaustive_search [--threads N] [--repeat N] [QUERY_COUNT...]
//   (defaults: the machine's hardware concurrency, 3, and 100 1000). Run
//   with the simulated device first on the loader path, e.g.
//   LD_LIBRARY_PATH=build/lib/simdevice build/bin/bench_exhaustive_search
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_main.h"
#include "challenges/src/vector_search/generate.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "gantry/src/driver/sys/mod.h"
#include "plugin/include/zor/abi.h"

namespace {

using zor::bench::Clock;
using zor::bench::fail;
using zor::bench::median;
using zor::bench::milliseconds_since;
constexpr uint32_t kDimensions = 250;

// The reference search of queries [begin, end): squared distances summed in
// dimension order, the first smallest wins.
void brute_force_range(const std::vector<float>& database, const std::vector<float>& queries,
                       uint32_t database_count, uint32_t begin, uint32_t end, uint64_t* answers) {
  for (uint32_t i = begin; i < end; ++i) {
    const float* q = queries.data() + uint64_t{i} * kDimensions;
    uint32_t best = 0;
    float best_distance = std::numeric_limits<float>::infinity();
    for (uint32_t j = 0; j < database_count; ++j) {
      const float* v = database.data() + uint64_t{j} * kDimensions;
      float sum = 0.0f;
      for (uint32_t k = 0; k < kDimensions; ++k) {
        const float d = q[k] - v[k];
        sum = sum + d * d;
      }
      if (sum < best_distance) {
        best_distance = sum;
        best = j;
      }
    }
    answers[i] = best;
  }
}

std::vector<uint64_t> brute_force(const std::vector<float>& database, const std::vector<float>& queries,
                                  uint32_t database_count, uint32_t query_count, unsigned threads) {
  std::vector<uint64_t> answers(query_count);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    const auto begin = static_cast<uint32_t>(uint64_t{query_count} * t / threads);
    const auto end = static_cast<uint32_t>(uint64_t{query_count} * (t + 1) / threads);
    pool.emplace_back(brute_force_range, std::cref(database), std::cref(queries), database_count, begin, end,
                      answers.data());
  }
  for (auto& t : pool) t.join();
  return answers;
}

// The plug-in and what a call needs, made as the host makes them.
struct Setup {
  zor::abi::EntryPointFn entry_point = nullptr;
  int64_t* fuel_remaining = nullptr;
  gantry::Arc<gantry::CudaContext> ctx;
  gantry::Arc<gantry::CudaStream> stream;
  gantry::Arc<gantry::CudaModule> module;

  Setup(const std::string& plugin_path, const std::string& module_path) {
    void* handle = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fail(std::string("cannot load the plug-in: ") + dlerror());
    entry_point = reinterpret_cast<zor::abi::EntryPointFn>(dlsym(handle, "entry_point"));
    fuel_remaining = static_cast<int64_t*>(dlsym(handle, "__fuel_remaining"));
    if (entry_point == nullptr || fuel_remaining == nullptr) fail(plugin_path + " is not a zor plug-in");
    auto c = gantry::CudaContext::create(0);
    if (!c.ok()) fail("context: " + c.error().display());
    ctx = std::move(c.value());
    stream = gantry::fuel_check_stream(ctx);
    auto m = gantry::load_module(ctx, gantry::Ptx::from_file(module_path));
    if (!m.ok()) fail(module_path + ": " + m.error().display());
    module = std::move(m.value());
  }
};

// save_solution: keeps the indexes of the one solution of a call.
zor::abi::ErrorObject* keep_solution(void* object, const void* solution) {
  *static_cast<std::vector<uint64_t>*>(object) =
      static_cast<const zor::vector_search::Solution*>(solution)->indexes;
  return nullptr;
}
const zor::abi::SaveSolutionOps kKeepSolution{[](void*) {}, sizeof(std::vector<uint64_t>),
                                              alignof(std::vector<uint64_t>), &keep_solution};

std::string error_text(const zor::abi::ErrorObject* error) {
  zor::abi::DynError dyn = error->ops->as_error(error);
  std::string text;
  dyn.table->display(
      dyn.payload,
      [](void* out, const char* bytes, size_t n) { static_cast<std::string*>(out)->append(bytes, n); },
      &text);
  return text;
}

// One entry_point call; returns its solution.
std::vector<uint64_t> run_plugin(Setup& s, const zor::abi::Challenge& challenge) {
  std::vector<uint64_t> solution;
  zor::abi::HyperparameterText none{zor::abi::kNoHyperparameters, nullptr, 0};
  *s.fuel_remaining = std::numeric_limits<int64_t>::max() / 2;
  zor::abi::ErrorObject* error =
      s.entry_point(&challenge, &solution, &kKeepSolution, &none, s.module.clone().into_raw(),
                    s.stream.clone().into_raw(), nullptr);
  if (error != nullptr) {
    const std::string text = error_text(error);
    error->ops->release(error);
    fail("exhaustive_search failed: " + text);
  }
  return solution;
}

}  // namespace

int main(int argc, char** argv) {
  const zor::bench::Options options = zor::bench::parse_options(argc, argv, "bench_exhaustive_search", 3, {100, 1000});
  const unsigned threads = options.threads;
  const unsigned repeat = options.repeat;
  const std::vector<uint32_t>& query_counts = options.query_counts;

  Setup s(ZOR_EXHAUSTIVE_SEARCH, ZOR_EXHAUSTIVE_SEARCH_KERNELS);
  // The device runs each launch on `threads` workers, the reference on as
  // many threads.
  zor::bench::set_launch_threads(threads);
  auto multiprocessors = s.ctx->attribute(gantry::driver::sys::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT);
  if (!multiprocessors.ok()) fail("multiprocessor count: " + multiprocessors.error().display());

  std::printf(
      "exhaustive_search (simulated device, %u launch threads, %d multiprocessors reported) "
      "vs. C++ brute force (%u threads); median of %u runs\n",
      threads, multiprocessors.value(), threads, repeat);
  std::printf("%8s %9s %18s %16s %7s\n", "queries", "database", "exhaustive_search", "brute_force", "ratio");
  for (uint32_t query_count : query_counts) {
    // The instance, and a host copy of its vectors for the reference.
    const std::array<uint8_t, 32> seed{0x5a, 0x0e, 0x5e, 0xa2, 0xc4};
    auto made = zor::vector_search::generate_instance(seed, zor::vector_search::Track{query_count},
                                                      s.module.clone(), s.stream.clone());
    if (!made.ok()) fail("generate_instance: " + made.error().display());
    const zor::abi::Challenge challenge = std::move(made).value();
    const uint32_t database_count = challenge.database_count;
    auto database = gantry::memcpy_dtov(s.stream, challenge.database_vectors);
    auto queries = gantry::memcpy_dtov(s.stream, challenge.query_vectors);
    if (!database.ok() || !queries.ok()) fail("cannot read the instance back");
    if (auto synced = s.stream->synchronize(); !synced.ok()) fail("synchronize: " + synced.error().display());

    std::vector<double> plugin_ms, reference_ms;
    for (unsigned r = 0; r < repeat; ++r) {
      Clock::time_point start = Clock::now();
      const std::vector<uint64_t> answers = run_plugin(s, challenge);
      plugin_ms.push_back(milliseconds_since(start));
      start = Clock::now();
      const std::vector<uint64_t> expected =
          brute_force(database.value(), queries.value(), database_count, query_count, threads);
      reference_ms.push_back(milliseconds_since(start));
      if (answers != expected)
        fail("exhaustive_search and the brute force disagree at " + std::to_string(query_count) + " queries");
    }
    const double p = median(plugin_ms), b = median(reference_ms);
    std::printf("%8u %9u %15.1f ms %13.1f ms %6.2fx\n", query_count, database_count, p, b, p / b);
    std::fflush(stdout);
  }
  return 0;
}
