/*
 * Brute-force search for the nearest database vector of every query, and the scoring of a proposed
 * choice against it. Both exact_nearest and recall_at_1 go through vector_distance, so equal
 * inputs give equal floats and the two can be compared exactly. The search is shared out among
 * threads, but the average is summed afterwards on the calling thread.
 */
#include "host/src/baseline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

// The sums must round after every operation, as the kernel's do: no fused
// multiply-add (aarch64 compilers fuse by default).
#pragma STDC FP_CONTRACT OFF

namespace zor::host {

float vector_distance(const float* a, const float* b, uint32_t dims) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < dims; ++k) {
    const float d = a[k] - b[k];
    const float square = d * d;
    sum = sum + square;
  }
  return std::sqrt(sum);
}

Baseline exact_nearest(const VectorSet& queries, const VectorSet& database, unsigned threads) {
  Baseline b;
  b.nearest_distance.assign(queries.count, std::numeric_limits<float>::infinity());
  b.nearest_index.assign(queries.count, 0);
  // hardware_concurrency may return 0 when the count is unknown.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // No more threads than queries; the outer max keeps the stride in the loop below nonzero when
  // there are no queries.
  threads = std::max(1u, std::min<unsigned>(threads, queries.count));
  auto work = [&](unsigned part) {
    // Queries are dealt out in turn: with 4 threads, part 1 takes 1, 5, 9 and so on. Each result
    // slot has one writer, so no lock is needed.
    for (uint32_t q = part; q < queries.count; q += threads) {
      float best = std::numeric_limits<float>::infinity();
      uint64_t at = 0;
      for (uint32_t v = 0; v < database.count; ++v) {
        const float d = vector_distance(queries.vector(q), database.vector(v), queries.dims);
        // Strictly less, so the lowest index wins a tie.
        if (d < best) {
          best = d;
          at = v;
        }
      }
      b.nearest_distance[q] = best;
      b.nearest_index[q] = at;
    }
  };
  if (threads == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (auto& t : pool) t.join();
  }
  float total = 0.0f;
  for (float d : b.nearest_distance) total = total + d;
  b.average_distance = total / static_cast<float>(queries.count);
  return b;
}

std::optional<double> recall_at_1(const VectorSet& queries, const VectorSet& database, const Baseline& baseline,
                                  std::span<const uint64_t> chosen) {
  if (queries.count == 0 || chosen.size() != queries.count) return std::nullopt;
  uint64_t hits = 0;
  for (uint32_t q = 0; q < queries.count; ++q) {
    // This check also makes the narrowing cast below lossless, since the count is itself 32 bits.
    if (chosen[q] >= database.count) return std::nullopt;
    const float d = vector_distance(queries.vector(q), database.vector(static_cast<uint32_t>(chosen[q])), queries.dims);
    hits += d == baseline.nearest_distance[q] ? 1 : 0;
  }
  return static_cast<double>(hits) / static_cast<double>(queries.count);
}

}  // namespace zor::host
