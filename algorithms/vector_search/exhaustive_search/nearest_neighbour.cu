// The kernel of exhaustive_search: for each query, the index of its nearest
// database vector.
//
// One thread per query. Each thread compares its query with every database
// vector in turn and keeps the first one at the smallest squared Euclidean
// distance, so ties go to the lowest index. A NaN distance never wins; when
// no distance is below infinity the answer is 0.
//
// Layout: vectors are rows of `dimension_count` floats, database vector j at
// database_vectors[j * dimension_count], query i at
// query_vectors[i * dimension_count]; indexes[i] receives the answer for
// query i. Threads past `query_count` (the last block's spare ones) do
// nothing.
//
// The distance is summed in dimension order with separate multiplies and
// adds (both builds compile without fused multiply-add), so the GPU, the
// simulated device and a plain C++ loop written the same way agree bit for
// bit.
#include <math.h>

#include "kernels/zor_kernel.h"

// Squared Euclidean distance of two vectors of `dimension_count` floats.
__device__ inline float squared_distance(const float* a, const float* b, uint32_t dimension_count) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < dimension_count; ++k) {
    const float difference = a[k] - b[k];
    sum = sum + difference * difference;
  }
  return sum;
}

ZOR_KERNEL(nearest_neighbour,
           (const float* database_vectors, const float* query_vectors, uint32_t dimension_count,
            uint32_t database_count, uint32_t query_count, uint64_t* indexes)) {
  const uint32_t query = blockIdx.x * blockDim.x + threadIdx.x;
  if (query >= query_count) return;
  // 64-bit offsets: a buffer may hold more than 2^32 floats.
  const float* q = query_vectors + uint64_t{query} * dimension_count;
  uint32_t best_index = 0;
  float best_distance = INFINITY;
  for (uint32_t j = 0; j < database_count; ++j) {
    const float distance =
        squared_distance(q, database_vectors + uint64_t{j} * dimension_count, dimension_count);
    if (distance < best_distance) {  // strictly smaller: the lowest index keeps a tie
      best_distance = distance;
      best_index = j;
    }
  }
  indexes[query] = best_index;
}
