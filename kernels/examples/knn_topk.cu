// k-nearest-neighbour selection: for each query, the k database vectors
// nearest to it by squared Euclidean distance.
//
// One block of kKnnThreads threads per query (grid = number of queries).
// Thread t scans database vectors t, t + kKnnThreads, ... and keeps its own
// k best in a sorted list; the lists go to shared memory and are merged
// pairwise in a tree (after each round of merges a barrier), and thread 0
// writes the query's k indices and distances, nearest first. Candidates
// are ordered by (distance, index), so ties go to the lower index and the
// result is unique. Distances add the squared differences dimension by
// dimension in ascending order (the same bits as the plain loop).
// Requires 1 <= k <= kKnnMaxK and k <= database_count.
#pragma once

#include "kernels/zor_kernel.h"

constexpr uint32_t kKnnThreads = 128;
constexpr uint32_t kKnnMaxK = 16;

__device__ inline bool knn_before(float da, uint32_t ia, float db, uint32_t ib) {
  return da < db || (da == db && ia < ib);
}

// Inserts (d, i) into the sorted list (dist, idx) of `count` entries, of
// which at most k are kept; returns the new count.
__device__ inline uint32_t knn_insert(float* dist, uint32_t* idx, uint32_t count, uint32_t k, float d,
                                      uint32_t i) {
  if (count == k && !knn_before(d, i, dist[k - 1], idx[k - 1])) return count;
  uint32_t pos = count < k ? count : k - 1;
  while (pos > 0 && knn_before(d, i, dist[pos - 1], idx[pos - 1])) {
    dist[pos] = dist[pos - 1];
    idx[pos] = idx[pos - 1];
    --pos;
  }
  dist[pos] = d;
  idx[pos] = i;
  return count < k ? count + 1 : count;
}

// kScanOnePastEnd = true scans database vectors up to index
// database_count inclusive, one vector past the end.
template <bool kScanOnePastEnd>
__device__ void knn_topk_block(const float* queries, const float* database, uint32_t database_count,
                               uint32_t dims, uint32_t k, uint32_t* out_index, float* out_dist) {
  __shared__ float list_dist[kKnnThreads][kKnnMaxK];
  __shared__ uint32_t list_idx[kKnnThreads][kKnnMaxK];
  __shared__ uint32_t list_count[kKnnThreads];
  uint32_t t = threadIdx.x;
  const float* q = queries + static_cast<size_t>(blockIdx.x) * dims;

  float dist[kKnnMaxK];
  uint32_t idx[kKnnMaxK];
  uint32_t count = 0;
  uint32_t end = kScanOnePastEnd ? database_count + 1 : database_count;
  for (uint32_t j = t; j < end; j += kKnnThreads) {
    const float* v = database + static_cast<size_t>(j) * dims;
    float d = 0.0f;
    for (uint32_t c = 0; c < dims; ++c) {
      float diff = v[c] - q[c];
      d = d + diff * diff;
    }
    count = knn_insert(dist, idx, count, k, d, j);
  }
  for (uint32_t r = 0; r < count; ++r) {
    list_dist[t][r] = dist[r];
    list_idx[t][r] = idx[r];
  }
  list_count[t] = count;
  __syncthreads();

  // Round with half-width h: thread t < h merges list t + h into list t.
  for (uint32_t h = kKnnThreads / 2; h > 0; h /= 2) {
    if (t < h) {
      uint32_t other = t + h;
      uint32_t a = 0, b = 0, merged = 0;
      uint32_t na = list_count[t], nb = list_count[other];
      while (merged < k && (a < na || b < nb)) {
        bool take_a = b >= nb || (a < na && knn_before(list_dist[t][a], list_idx[t][a],
                                                       list_dist[other][b], list_idx[other][b]));
        if (take_a) {
          dist[merged] = list_dist[t][a];
          idx[merged] = list_idx[t][a];
          ++a;
        } else {
          dist[merged] = list_dist[other][b];
          idx[merged] = list_idx[other][b];
          ++b;
        }
        ++merged;
      }
      for (uint32_t r = 0; r < merged; ++r) {
        list_dist[t][r] = dist[r];
        list_idx[t][r] = idx[r];
      }
      list_count[t] = merged;
    }
    __syncthreads();
  }
  if (t == 0) {
    for (uint32_t r = 0; r < k; ++r) {
      out_index[static_cast<size_t>(blockIdx.x) * k + r] = list_idx[0][r];
      out_dist[static_cast<size_t>(blockIdx.x) * k + r] = list_dist[0][r];
    }
  }
}

extern "C" __global__ void knn_topk(const float* queries, const float* database, uint32_t database_count,
                                    uint32_t dims, uint32_t k, uint32_t* out_index, float* out_dist) {
  knn_topk_block<false>(queries, database, database_count, dims, k, out_index, out_dist);
}
