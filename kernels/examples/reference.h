// Plain C++ references of the example kernels, for their tests and
// benchmark. Each gives the result its kernel documents, computed in the
// same order of floating-point operations (the files' headers state the
// order), so results compare bit for bit. Compile with -ffp-contract=off.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace examples_reference {

// c = a · b, row-major; sums over p ascending.
inline void sgemm(const float* a, const float* b, float* c, uint32_t m, uint32_t n, uint32_t k) {
  for (uint32_t i = 0; i < m; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (uint32_t p = 0; p < k; ++p) sum = sum + a[size_t{i} * k + p] * b[size_t{p} * n + j];
      c[size_t{i} * n + j] = sum;
    }
}

// The same product as a cache-blocked triple loop (the benchmark's peer):
// c is accumulated in place, tile by tile of p in ascending order, so each
// element still sums its products in ascending p and the bits equal
// sgemm()'s.
inline void sgemm_blocked(const float* a, const float* b, float* c, uint32_t m, uint32_t n, uint32_t k) {
  constexpr uint32_t kBlock = 64;
  std::fill(c, c + size_t{m} * n, 0.0f);
  for (uint32_t p0 = 0; p0 < k; p0 += kBlock)
    for (uint32_t i0 = 0; i0 < m; i0 += kBlock)
      for (uint32_t j0 = 0; j0 < n; j0 += kBlock) {
        uint32_t p1 = std::min(k, p0 + kBlock), i1 = std::min(m, i0 + kBlock), j1 = std::min(n, j0 + kBlock);
        for (uint32_t i = i0; i < i1; ++i)
          for (uint32_t p = p0; p < p1; ++p) {
            float x = a[size_t{i} * k + p];
            float* row = c + size_t{i} * n;
            const float* brow = b + size_t{p} * n;
            for (uint32_t j = j0; j < j1; ++j) row[j] = row[j] + x * brow[j];
          }
      }
}

// The per-block sums of block_reduce for `grid` blocks of `block` threads.
inline std::vector<float> block_reduce(const float* in, uint32_t n, uint32_t grid, uint32_t block) {
  auto warp_sum = [](float* lanes) {  // 32 values: lane l adds lane l + offset
    for (uint32_t offset = 16; offset > 0; offset /= 2)
      for (uint32_t l = 0; l + offset < 32; ++l) lanes[l] = lanes[l] + lanes[l + offset];
    return lanes[0];
  };
  std::vector<float> partial(grid);
  uint32_t stride = grid * block;
  for (uint32_t b = 0; b < grid; ++b) {
    float warp_sums[32] = {};
    for (uint32_t w = 0; w < block / 32; ++w) {
      float lanes[32];
      for (uint32_t l = 0; l < 32; ++l) {
        float v = 0.0f;
        for (uint32_t i = b * block + w * 32 + l; i < n; i += stride) v = v + in[i];
        lanes[l] = v;
      }
      warp_sums[w] = warp_sum(lanes);
    }
    partial[b] = warp_sum(warp_sums);
  }
  return partial;
}

inline std::vector<uint32_t> histogram(const uint8_t* data, uint32_t n) {
  std::vector<uint32_t> hist(256);
  for (uint32_t i = 0; i < n; ++i) ++hist[data[i]];
  return hist;
}

// keys sorted ascending in segments of `segment` keys (the last may be shorter).
inline void sort_segments(uint32_t* keys, uint32_t total, uint32_t segment) {
  for (uint32_t begin = 0; begin < total; begin += segment)
    std::sort(keys + begin, keys + std::min(total, begin + segment));
}

// For each query, the k nearest database vectors by (squared distance,
// index), distances summed over dimensions in ascending order.
inline void knn_topk(const float* queries, uint32_t query_count, const float* database,
                     uint32_t database_count, uint32_t dims, uint32_t k, std::vector<uint32_t>* index,
                     std::vector<float>* dist) {
  index->assign(size_t{query_count} * k, 0);
  dist->assign(size_t{query_count} * k, 0.0f);
  std::vector<std::pair<float, uint32_t>> candidates(database_count);
  for (uint32_t q = 0; q < query_count; ++q) {
    for (uint32_t j = 0; j < database_count; ++j) {
      float d = 0.0f;
      for (uint32_t c = 0; c < dims; ++c) {
        float diff = database[size_t{j} * dims + c] - queries[size_t{q} * dims + c];
        d = d + diff * diff;
      }
      candidates[j] = {d, j};
    }
    std::partial_sort(candidates.begin(), candidates.begin() + k, candidates.end());
    for (uint32_t r = 0; r < k; ++r) {
      (*dist)[size_t{q} * k + r] = candidates[r].first;
      (*index)[size_t{q} * k + r] = candidates[r].second;
    }
  }
}

}  // namespace examples_reference
