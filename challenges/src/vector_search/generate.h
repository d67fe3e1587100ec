// Instance generation: a Challenge from a 32-byte seed and a Track.
//
// One host-side ChaCha draw fixes the cluster count; the module's kernels
// "generate_clusters" and "generate_vectors" build the clusters and fill
// the database and query buffers on the stream given; the host turns the
// cluster weights into a cumulative distribution in 32-bit floats. Every
// host-side number is fixed bit for bit, so the same seed and Track give
// the same instance on the same kernels.
//
// Ownership: one counted reference each to `module` and `stream` passes in
// and is released before returning, on every path. On failure everything
// made so far is released and the first failing step's error is returned.
// Thread-safety: runs on the caller's thread; all device work is queued on
// `stream`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"
#include "plugin/src/error_object.h"

namespace zor::vector_search {

using Seed = std::span<const uint8_t, 32>;

// Parameters the cluster kernel is launched with.
inline constexpr float kClusterCentreScale = 6.4510803f;  // bit pattern 0x40CE6F40
inline constexpr float kClusterSpread = 0.2f;
inline constexpr float kClusterWeightFloor = 0.05f;

namespace detail {
using ChaChaState = std::array<uint32_t, 16>;
// The input block for `seed`: constants, key = the seed as eight
// little-endian words, block counter and nonce 0.
ChaChaState chacha_input(Seed seed);
// The ChaCha block function: `rounds` rounds (an even number; double
// rounds of a column and a diagonal round) on `input`, then the input
// added word by word.
ChaChaState chacha_block(const ChaChaState& input, int rounds);
}  // namespace detail

// Word 0 of the 12-round ChaCha block of `seed` (key), counter and nonce 0.
uint32_t instance_draw(Seed seed);
// round-half-away-from-zero(database_count / 700 + (1 + u x 0.05)) in
// 32-bit floats, u = (draw >> 8) x 2^-24.
uint32_t cluster_count_for(uint32_t database_count, uint32_t draw);
// 0.0, the running sums of w / T before each further weight, then 1.0.
std::vector<float> cluster_distribution(std::span<const float> weights);

gantry::Result<Challenge, plugin::OwnedError> generate_instance(Seed seed, const Track& track,
                                                                gantry::Arc<gantry::CudaModule> module,
                                                                gantry::Arc<gantry::CudaStream> stream);

}  // namespace zor::vector_search
