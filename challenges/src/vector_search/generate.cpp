// Instance generation (see generate.h).
//
// Release order: every object made here is a local declared in the order
// it is made, after the module and stream references, so that on each
// return (success or failure) the destructors release, in order: the
// vector buffers (failure only; on success they are moved into the
// Challenge), the distribution buffer, the distribution and weights host
// vectors, the second cluster table, the weights buffer, the first cluster
// table, the seed buffer, the two kernel handles (generate_vectors first),
// the stream reference and last the module reference. Locals not made yet
// are empty and release nothing.
#include "challenges/src/vector_search/generate.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"

// Host-side numbers are fixed bit for bit: no fused multiply-add.
#pragma clang fp contract(off)

namespace zor::vector_search {
namespace detail {
namespace {

// The rotation count must lie between 1 and 31: a count of 0 would shift right by 32, which is
// undefined for a 32-bit value.
constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Mixes four distinct words of the state in place. Each statement reads what the one before it
// wrote, so their order is part of the result; the additions wrap modulo 2^32.
void quarter_round(ChaChaState& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

// Lays out the starting state: four constant words, then the 32 seed bytes as eight words, then
// four zero words. The same seed therefore gives the same block.
ChaChaState chacha_input(Seed seed) {
  ChaChaState s{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
  for (int i = 0; i < 8; ++i) {
    // Bytes are joined lowest first whatever the host's byte order: 01 02 03 04 becomes
    // 0x04030201. Widening to uint32_t before the shift keeps a byte of 0x80 or more from
    // overflowing a signed int at << 24.
    s[4 + i] = uint32_t{seed[4 * i]} | uint32_t{seed[4 * i + 1]} << 8 | uint32_t{seed[4 * i + 2]} << 16 |
               uint32_t{seed[4 * i + 3]} << 24;
  }
  return s;  // words 12 to 15 (counter and nonce) stay 0
}

// Works on a copy, because the untouched input is added back at the end. Each pass of the loop
// does two rounds, so rounds should be even; 11 would run as 12.
ChaChaState chacha_block(const ChaChaState& input, int rounds) {
  ChaChaState x = input;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    // The first four calls mix the columns of the 4 x 4 state; these four mix its diagonals, which
    // spreads a change in one column to the others.
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Without this addition the rounds could be run backwards from the output to recover the input.
  for (size_t i = 0; i < x.size(); ++i) x[i] += input[i];
  return x;
}

}  // namespace detail

uint32_t instance_draw(Seed seed) { return detail::chacha_block(detail::chacha_input(seed), 12)[0]; }

// Computes round(database_count / 700 + 1 + u * 0.05), with u in [0, 1) taken from the draw. For
// 1000 vectors the sum lies between about 1.43 + 1 and 1.43 + 1.05, which rounds to 2 clusters.
// Each operation is a separate float step, so regrouping them could change the last bit.
uint32_t cluster_count_for(uint32_t database_count, uint32_t draw) {
  // The top 24 bits fit a float's significand exactly, so u is exact and stays below 1.
  const float u = static_cast<float>(draw >> 8) * 0x1p-24f;
  const float a = static_cast<float>(database_count) / 700.0f;
  const float b = u * 0.05f;
  const float c = b + 1.0f;
  const float s = a + c;
  const float rounded = std::round(s);  // halves away from zero
  // Written as a negated comparison so that NaN also lands here, not only negative values.
  if (!(rounded >= 0.0f)) return 0;
  // The bound is 2^32 because UINT32_MAX has no exact float form. Converting a value at or above
  // it would be undefined, so it saturates instead.
  if (rounded >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(rounded);
}

// Turns weights into cumulative starting points, one more entry than there are weights: {1, 3}
// gives {0, 0.25, 1}. The weights must have a nonzero sum, since each is divided by it. Both loops
// add in index order, which fixes the rounding.
std::vector<float> cluster_distribution(std::span<const float> weights) {
  float total = 0.0f;
  for (float w : weights) total = total + w;
  std::vector<float> distribution;
  distribution.reserve(weights.size() + 1);
  float running = 0.0f;
  for (float w : weights) {
    distribution.push_back(running);
    running = running + w / total;
  }
  // The end is set to exactly 1 rather than to the running sum, which rounding can leave slightly
  // above or below it.
  distribution.push_back(1.0f);
  return distribution;
}

namespace {

using gantry::Arc;
using gantry::CudaFunction;
using gantry::CudaModule;
using gantry::CudaSlice;
using gantry::CudaStream;
using gantry::DriverError;
using gantry::Err;
using gantry::LaunchArgs;
using gantry::LaunchConfig;
using plugin::OwnedError;

Err<OwnedError> driver_failure(const DriverError& error) {
  return Err(OwnedError(plugin::make_driver_error(error)));
}

// The grid that gives every one of `count` items a thread of its own.
LaunchConfig grid_for(uint32_t count) {
  LaunchConfig config;
  // Rounds up to whole blocks of 1024: 1000 items take one block with 24 threads to spare, 1025
  // take two. The addition would wrap for counts above 4294966272.
  config.grid_dim = {(count + 1023u) / 1024u, 1, 1};
  config.block_dim = {1024, 1, 1};
  return config;
}

}  // namespace

gantry::Result<Challenge, OwnedError> generate_instance(Seed seed, const Track& track, Arc<CudaModule> module,
                                                        Arc<CudaStream> stream) {
  // Declared module first: released last (see the note on release order).
  Arc<CudaModule> module_ref = std::move(module);
  Arc<CudaStream> stream_ref = std::move(stream);
  const Arc<CudaStream>& s = stream_ref;

  const uint32_t query_count = track.query_count;
  // Checked before the products below are formed: 171798 queries need 4294950000 database
  // elements, just under 2^32, and one query more would wrap.
  if (query_count > kMaxQueryCount) {
    return Err(OwnedError(plugin::make_message_error(
        "query_count " + std::to_string(query_count) + " is above the largest supported, " +
        std::to_string(kMaxQueryCount) + ": its element counts do not fit in 32 bits")));
  }
  const uint32_t dimension_count = kDimensionCount;
  const uint32_t database_count = kDatabaseVectorsPerQuery * query_count;
  const uint32_t cluster_count = cluster_count_for(database_count, instance_draw(seed));
  const float centre_scale = kClusterCentreScale;
  const float spread = kClusterSpread;
  const float weight_floor = kClusterWeightFloor;

  // These start empty and are filled by move, because each step's result lives only within its own
  // if statement.
  CudaFunction generate_clusters;
  CudaFunction generate_vectors;
  CudaSlice<uint8_t> seed_buffer;
  CudaSlice<float> first_table;
  CudaSlice<float> weights_buffer;
  CudaSlice<float> second_table;
  std::vector<float> weights;
  std::vector<float> distribution;
  CudaSlice<float> distribution_buffer;
  CudaSlice<float> database_vectors;
  CudaSlice<float> query_vectors;

  if (auto f = gantry::load_function(module_ref, "generate_clusters"); f) {
    generate_clusters = std::move(f.value());
  } else {
    return driver_failure(f.error());
  }
  if (auto f = gantry::load_function(module_ref, "generate_vectors"); f) {
    generate_vectors = std::move(f.value());
  } else {
    return driver_failure(f.error());
  }

  if (auto b = gantry::memcpy_stod<uint8_t>(s, std::span<const uint8_t>(seed.data(), seed.size())); b) {
    seed_buffer = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }
  // The product is formed in 32 bits; at the largest track it is 250 x 24544 = 6136000, well
  // within range.
  const uint64_t table_len = uint32_t{dimension_count * cluster_count};
  if (auto b = gantry::alloc_zeros<float>(s, table_len); b) {
    first_table = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }
  if (auto b = gantry::alloc_zeros<float>(s, cluster_count); b) {
    weights_buffer = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }
  if (auto b = gantry::alloc_zeros<float>(s, table_len); b) {
    second_table = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }

  {
    LaunchArgs args(s, generate_clusters);
    args.push_read(seed_buffer)
        .push_value(centre_scale)
        .push_value(dimension_count)
        .push_value(spread)
        .push_value(weight_floor)
        .push_value(cluster_count)
        .push_write(first_table)
        .push_write(second_table)
        .push_write(weights_buffer);
    if (auto launched = args.launch(grid_for(cluster_count)); !launched) return driver_failure(launched.error());
  }
  // The host needs the finished weights to build the distribution, so the stream is drained before
  // they are read back.
  if (auto r = s->synchronize(); !r) return driver_failure(r.error());

  if (auto w = gantry::memcpy_dtov(s, weights_buffer); w) {
    weights = std::move(w.value());
  } else {
    return driver_failure(w.error());
  }
  distribution = cluster_distribution(weights);
  if (auto b = gantry::memcpy_stod<float>(s, distribution); b) {
    distribution_buffer = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }

  if (auto b = gantry::alloc_zeros<float>(s, uint32_t{dimension_count * database_count}); b) {
    database_vectors = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }
  if (auto b = gantry::alloc_zeros<float>(s, uint32_t{query_count * dimension_count}); b) {
    query_vectors = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }

  {
    LaunchArgs args(s, generate_vectors);
    args.push_read(seed_buffer)
        .push_value(database_count)
        .push_value(track.query_count)
        .push_value(dimension_count)
        .push_value(cluster_count)
        .push_read(distribution_buffer)
        .push_read(first_table)
        .push_read(second_table)
        .push_write(database_vectors)
        .push_write(query_vectors);
    // One thread per database vector also covers the queries, which are a hundred times fewer.
    if (auto launched = args.launch(grid_for(database_count)); !launched) return driver_failure(launched.error());
  }
  // Waiting here means the vectors are complete when handed over, and the inputs the kernel reads
  // outlive its run.
  if (auto r = s->synchronize(); !r) return driver_failure(r.error());

  // The initialisers follow the field order of Challenge. The seed is an array, so it starts as
  // zeros and is copied in afterwards.
  Challenge challenge{std::move(database_vectors), std::move(query_vectors), {}, query_count, dimension_count,
                      database_count};
  std::copy(seed.begin(), seed.end(), challenge.seed);
  return std::move(challenge);
}

}  // namespace zor::vector_search
