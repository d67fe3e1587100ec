// Generated challenge instances as the host handles them: generation on
// the GPU objects of a run, the contents read back, and the description
// zor generate prints.
//
// The description: the sizes, the cluster count, the instance draw (the
// ChaCha word that fixes the cluster count), the seed and the content
// hash, BLAKE2b-256 of the database buffer's bytes followed by the query
// buffer's bytes as the device holds them. The same seed and track give
// the same description on the same kernels.
// Thread-safety: as the GPU objects used; descriptions are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"
#include "host/src/seeds.h"

namespace zor::host {

// What an instance is generated from.
struct InstanceSpec {
  SeedBytes seed{};
  vector_search::Track track;
};

struct InstanceDescription {
  uint32_t query_count = 0;
  uint32_t dimension_count = 0;
  uint32_t database_count = 0;
  uint32_t cluster_count = 0;
  uint32_t instance_draw = 0;
  SeedBytes seed{};
  Digest content_hash{};
};

// Fields in this order: query_count, dimension_count, database_count,
// cluster_count, instance_draw (decimal), seed (hex), content_hash (hex).
nlohmann::ordered_json instance_to_json(const InstanceDescription& d);
// One "name: value" line per field, in the same order.
std::string instance_to_text(const InstanceDescription& d);

// The two buffers of an instance, copied back to the host.
struct InstanceData {
  std::vector<float> database;
  std::vector<float> queries;
};

// Generates the instance on `stream` with the kernels of `module`. The
// error is the generation's error text.
gantry::Result<vector_search::Challenge, std::string> generate_on(const InstanceSpec& spec,
                                                                  const gantry::Arc<gantry::CudaModule>& module,
                                                                  const gantry::Arc<gantry::CudaStream>& stream);
// Copies both buffers back (on their own stream).
gantry::Result<InstanceData, std::string> read_back(const vector_search::Challenge& challenge);
// The description of a generated instance whose buffers hold `data`.
InstanceDescription describe(const vector_search::Challenge& challenge, const InstanceData& data);

}  // namespace zor::host
