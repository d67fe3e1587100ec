// The vector_search challenge's kernels.
//
// Instance: a mixture of Gaussians in dimension_count (250) dimensions.
// Each cluster k has a centre and a spread per dimension and a weight; a
// database or query vector picks its cluster by weight and draws each
// component around the cluster's centre:
//   centre[k][d] = centre_scale x N(0,1)           (centre_scale 6.4510803)
//   spread[k][d] = spread x (0.5 + U[0,1))         (spread 0.2: 0.1 to 0.3)
//   weight[k]    = weight_floor + U[0,1)           (weight_floor 0.05)
//   vector[d]    = centre[k][d] + spread[k][d] x N(0,1)
// The queries come from the same clusters and the same distribution as the
// database, so a query's nearest database vectors lie in its own cluster
// and nearest-neighbour search is meaningful. The host turns the weights
// into the cumulative distribution (cluster_count + 1 entries, 0.0 to 1.0)
// that generate_vectors searches with a uniform draw.
//
// Random numbers: counter-based, so every value is a pure function of the
// seed and of (kind, vector, component) and the result does not depend on
// how threads or blocks are scheduled. The 32 seed bytes are folded into a
// 64-bit key; stream(kind, i) = mix64(key ^ (kind << 32 | i)) is distinct
// for distinct (kind, i) (mix64 is a bijection); draw c of a stream is
// mix64(stream + c x golden), the c-th output of a splitmix64 generator
// started at the stream. A uniform is the top 24 bits x 2^-24; a normal
// is the sum of the four 16-bit parts of one draw, centred and scaled to
// unit variance (Irwin-Hall with n = 4). Floats see only +, -, x, / and
// sqrt, and no contraction, so the CPU and GPU builds agree bit for bit.
//
// Layout (row-major, shared by every kernel here and by any kernel that
// reads an instance): database vector j occupies
// database_vectors[j x dimension_count ...] and query vector i occupies
// query_vectors[i x dimension_count ...]; cluster k's centre and spread
// occupy [k x dimension_count ...] of the first and second table.
//
// Threads: generate_clusters gives each cluster a thread, generate_vectors
// gives each database vector j a thread, which also writes query j when
// j < query_count. Every thread writes only its own outputs: no atomics,
// no barriers, no shared memory.
//
// evaluate_total_distance runs as one thread: in query order it adds the
// Euclidean distance between query i and database vector indexes[i] (the
// squared differences summed in component order, then sqrt) to a float
// total. An index >= database_count stops it with error code 1, leaving
// the total unwritten.
//
// finalize_kernel judges the GPU-library fuel of metered launches: it adds
// the fuel handed to it, plus one unit for the launch itself, to the
// running total gpu_fuel_total (saturating), writes the total into aux and
// answers out of fuel (verdict 1) once the total passes gpu_fuel_budget.
// The host sets both globals through cuModuleGetGlobal_v2 and a copy; the
// budget starts unlimited.
#include "kernels/zor_kernel.h"

#if !defined(__CUDACC__)
#include <math.h>
#endif

ZOR_GLOBAL(uint64_t, gpu_fuel_budget) = UINT64_MAX;
ZOR_GLOBAL(uint64_t, gpu_fuel_total) = 0;

// Kinds of random streams; each (kind, index) pair is one stream.
#define VS_KIND_CENTRE 1u
#define VS_KIND_SPREAD 2u
#define VS_KIND_WEIGHT 3u
#define VS_KIND_DATABASE 4u
#define VS_KIND_QUERY 5u

#define VS_GOLDEN 0x9E3779B97F4A7C15ull
// sqrt(3) / 65536: the sum of four 16-bit uniforms, centred, times this
// has unit variance.
#define VS_NORMAL_SCALE 2.64289974e-05f
#define VS_TWO_POW_MINUS_24 5.9604644775390625e-08f

static __device__ __forceinline__ uint64_t vs_mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// The 32 seed bytes (eight little-endian 32-bit words) folded into 64 bits.
static __device__ __forceinline__ uint64_t vs_seed_key(const uint8_t* seed) {
  uint64_t key = 0x6A09E667F3BCC909ull;
  for (int i = 0; i < 4; ++i) {
    uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word |= (uint64_t)seed[8 * i + b] << (8 * b);
    key = vs_mix64(key ^ word) + VS_GOLDEN;
  }
  return key;
}

static __device__ __forceinline__ uint64_t vs_stream(uint64_t key, uint32_t kind, uint32_t index) {
  return vs_mix64(key ^ (((uint64_t)kind << 32) | index));
}

// Draw `counter` of a stream.
static __device__ __forceinline__ uint64_t vs_draw(uint64_t stream, uint32_t counter) {
  return vs_mix64(stream + ((uint64_t)counter + 1) * VS_GOLDEN);
}

// In [0, 1), a multiple of 2^-24.
static __device__ __forceinline__ float vs_uniform(uint64_t draw) {
  return (float)(uint32_t)(draw >> 40) * VS_TWO_POW_MINUS_24;
}

// Approximately N(0, 1): four 16-bit uniforms summed, centred, scaled.
static __device__ __forceinline__ float vs_normal(uint64_t draw) {
  const int32_t sum = (int32_t)(draw & 0xFFFF) + (int32_t)((draw >> 16) & 0xFFFF) +
                      (int32_t)((draw >> 32) & 0xFFFF) + (int32_t)(draw >> 48);
  return (float)(sum - 131070) * VS_NORMAL_SCALE;
}

// The cluster k with distribution[k] <= u < distribution[k + 1], clamped
// to [0, cluster_count - 1] (also when the entries are not numbers).
static __device__ __forceinline__ uint32_t vs_pick_cluster(const float* distribution, uint32_t cluster_count,
                                                           float u) {
  uint32_t lo = 0;
  uint32_t hi = cluster_count - 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    if (distribution[mid] <= u) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Writes vector `index` of stream kind `kind` into out[0 .. dimension_count).
static __device__ __forceinline__ void vs_write_vector(uint64_t key, uint32_t kind, uint32_t index,
                                                       uint32_t dimension_count, uint32_t cluster_count,
                                                       const float* distribution, const float* centres,
                                                       const float* spreads, float* out) {
  const uint64_t stream = vs_stream(key, kind, index);
  const uint32_t k = vs_pick_cluster(distribution, cluster_count, vs_uniform(vs_draw(stream, dimension_count)));
  const float* centre = centres + (uint64_t)k * dimension_count;
  const float* spread = spreads + (uint64_t)k * dimension_count;
  for (uint32_t d = 0; d < dimension_count; ++d) {
    const float offset = spread[d] * vs_normal(vs_draw(stream, d));
    out[d] = centre[d] + offset;
  }
}

ZOR_KERNEL(generate_clusters,
           (const uint8_t* seed, float centre_scale, uint32_t dimension_count, float spread, float weight_floor,
            uint32_t cluster_count, float* centres, float* spreads, float* weights)) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k >= cluster_count) return;
  const uint64_t key = vs_seed_key(seed);
  const uint64_t centre_stream = vs_stream(key, VS_KIND_CENTRE, k);
  const uint64_t spread_stream = vs_stream(key, VS_KIND_SPREAD, k);
  float* centre = centres + (uint64_t)k * dimension_count;
  float* spread_out = spreads + (uint64_t)k * dimension_count;
  for (uint32_t d = 0; d < dimension_count; ++d) {
    centre[d] = centre_scale * vs_normal(vs_draw(centre_stream, d));
    const float factor = 0.5f + vs_uniform(vs_draw(spread_stream, d));
    spread_out[d] = spread * factor;
  }
  weights[k] = weight_floor + vs_uniform(vs_draw(vs_stream(key, VS_KIND_WEIGHT, k), 0));
}

ZOR_KERNEL(generate_vectors,
           (const uint8_t* seed, uint32_t database_count, uint32_t query_count, uint32_t dimension_count,
            uint32_t cluster_count, const float* distribution, const float* centres, const float* spreads,
            float* database_vectors, float* query_vectors)) {
  const uint32_t j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= database_count || cluster_count == 0) return;
  const uint64_t key = vs_seed_key(seed);
  vs_write_vector(key, VS_KIND_DATABASE, j, dimension_count, cluster_count, distribution, centres, spreads,
                  database_vectors + (uint64_t)j * dimension_count);
  if (j < query_count) {
    vs_write_vector(key, VS_KIND_QUERY, j, dimension_count, cluster_count, distribution, centres, spreads,
                    query_vectors + (uint64_t)j * dimension_count);
  }
}

ZOR_KERNEL(evaluate_total_distance,
           (uint32_t dimension_count, uint32_t database_count, uint32_t query_count, const float* query_vectors,
            const float* database_vectors, const uint64_t* indexes, float* total, uint32_t* error_code)) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  float sum = 0.0f;
  for (uint32_t i = 0; i < query_count; ++i) {
    const uint64_t index = indexes[i];
    if (index >= database_count) {
      error_code[0] = 1;
      return;
    }
    const float* query = query_vectors + (uint64_t)i * dimension_count;
    const float* chosen = database_vectors + index * dimension_count;
    float squared = 0.0f;
    for (uint32_t d = 0; d < dimension_count; ++d) {
      const float diff = query[d] - chosen[d];
      squared = squared + diff * diff;
    }
    sum = sum + sqrtf(squared);
  }
  total[0] = sum;
  error_code[0] = 0;
}

ZOR_KERNEL(finalize_kernel, (uint64_t* fuel, uint64_t* aux, uint64_t* verdict)) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    const uint64_t add = fuel[0] + 1;
    uint64_t total = gpu_fuel_total + add;
    if (add == 0 || total < gpu_fuel_total) total = UINT64_MAX;
    gpu_fuel_total = total;
    aux[0] = total;
    verdict[0] = total > gpu_fuel_budget ? 1 : 0;
  }
}
