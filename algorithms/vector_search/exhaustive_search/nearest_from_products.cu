// The kernels of exhaustive_search's cuBLAS route, where the distances
// come from one matrix product instead of the direct kernel's loops:
//
//   |q - d|^2 = |q|^2 + |d|^2 - 2 q.d
//
// cublasSgemm_v2 computes every product q.d; "squared_norms" computes |d|^2
// for the database; "nearest_from_products" picks each query's answer.
// The answers are exactly those of the direct kernel (nearest_neighbour.cu):
// the product route only narrows the search down, and the final choice is
// made among candidates with the direct kernel's own distance, summed the
// same way, ties to the lowest index.
//
// Why the candidates always hold the direct kernel's answer: for each
// database vector j the product route gives an approximation
// a_j + |q|^2 of the exact distance D_j, within E_j = 4 (n + 4) u
// (|q|^2 + |d_j|^2 + |a_j|) for n dimensions and float rounding unit
// u = 2^-24 (the rounding of the two norms, of a dot product in any
// summation order, and of the subtraction). The direct kernel's sum is
// within (n + 3) u D_j of D_j. So a vector whose lower bound a_j + |q|^2 -
// E_j exceeds U (1 + 4 (n + 4) u), where U is the smallest upper bound
// a_m + |q|^2 + E_m, has a direct distance strictly above the direct
// kernel's best, and is left out; every other vector is a candidate.
// The bounds are computed in double, whose own rounding is far below their
// margins. A query whose numbers are not all finite, or whose best
// candidate's distance is not finite, is answered by the direct kernel's
// full scan, so that NaN and infinity are treated exactly as there.
//
// How many candidates a query has depends on the data: a handful for
// vectors spread out, many where vectors crowd together far from the
// origin (the bound grows with the norms, the gaps do not).
//
// Layout: as nearest_neighbour.cu (vectors are rows of dimension_count
// floats). products is column-major, database_count rows by the chunk's
// query count: products[j + i * database_count] = d_j . q_(first_query+i).
#include <math.h>

#include "kernels/zor_kernel.h"

// Sum of squares of `dimension_count` floats, in dimension order.
__device__ inline float squared_norm(const float* v, uint32_t dimension_count) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < dimension_count; ++k) sum = sum + v[k] * v[k];
  return sum;
}

// The direct kernel's distance, to the bit (nearest_neighbour.cu).
__device__ inline float direct_distance(const float* a, const float* b, uint32_t dimension_count) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < dimension_count; ++k) {
    const float difference = a[k] - b[k];
    sum = sum + difference * difference;
  }
  return sum;
}

// The direct kernel's whole search for one query.
__device__ inline uint32_t full_scan(const float* q, const float* database_vectors, uint32_t dimension_count,
                                     uint32_t database_count) {
  uint32_t best_index = 0;
  float best_distance = INFINITY;
  for (uint32_t j = 0; j < database_count; ++j) {
    const float distance = direct_distance(q, database_vectors + uint64_t{j} * dimension_count, dimension_count);
    if (distance < best_distance) {
      best_distance = distance;
      best_index = j;
    }
  }
  return best_index;
}

__device__ inline bool is_finite(double x) { return x == x && x - x == 0.0; }

// norms[j] = |v_j|^2 for each of `count` vectors; one thread per vector.
ZOR_KERNEL(squared_norms, (const float* vectors, uint32_t dimension_count, uint32_t count, float* norms)) {
  const uint32_t j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= count) return;
  norms[j] = squared_norm(vectors + uint64_t{j} * dimension_count, dimension_count);
}

// indexes[first_query + i] for the chunk's query_count queries; one thread
// per query.
ZOR_KERNEL(nearest_from_products,
           (const float* database_vectors, const float* query_vectors, const float* database_norms,
            const float* products, uint32_t dimension_count, uint32_t database_count, uint32_t first_query,
            uint32_t query_count, uint64_t* indexes)) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= query_count) return;
  const uint32_t query = first_query + i;
  const float* q = query_vectors + uint64_t{query} * dimension_count;
  const float* column = products + uint64_t{i} * database_count;
  const double query_norm = squared_norm(q, dimension_count);
  const double tolerance = 4.0 * (double(dimension_count) + 4.0) * (1.0 / 16777216.0);

  // Pass 1: the smallest upper bound (without |q|^2, added once after).
  bool usable = is_finite(query_norm);
  double smallest_upper = INFINITY;
  for (uint32_t j = 0; usable && j < database_count; ++j) {
    const float approximation = database_norms[j] - 2.0f * column[j];
    const double a = approximation;
    const double error = tolerance * (query_norm + double(database_norms[j]) + fabs(a));
    if (!is_finite(a) || !is_finite(error)) usable = false;
    if (a + error < smallest_upper) smallest_upper = a + error;
  }
  // Pass 2: the direct kernel's choice among every vector whose lower
  // bound does not rule it out, in index order.
  uint32_t best_index = 0;
  float best_distance = INFINITY;
  if (usable) {
    const double limit = (smallest_upper + query_norm) * (1.0 + tolerance) - query_norm;
    for (uint32_t j = 0; j < database_count; ++j) {
      const float approximation = database_norms[j] - 2.0f * column[j];  // as in pass 1
      const double a = approximation;
      const double error = tolerance * (query_norm + double(database_norms[j]) + fabs(a));
      if (a - error > limit) continue;
      const float distance = direct_distance(q, database_vectors + uint64_t{j} * dimension_count, dimension_count);
      if (distance < best_distance) {
        best_distance = distance;
        best_index = j;
      }
    }
  }
  if (!usable || !is_finite(best_distance)) best_index = full_scan(q, database_vectors, dimension_count, database_count);
  indexes[query] = best_index;
}
