/*
 * Generates a challenge instance on the GPU, copies its vectors back and describes it as JSON or
 * text. The steps go in order: generate_on makes the challenge, read_back fetches its two buffers,
 * and describe combines both into the plain record that the two output functions print.
 * instance_to_text walks the JSON form, so a field added there appears in both.
 */
#include "host/src/instance.h"

#include <fmt/format.h>

#include "challenges/src/vector_search/generate.h"
#include "challenges/src/vector_search/text_forms.h"
#include "gantry/src/driver/safe/slice.h"

namespace zor::host {

nlohmann::ordered_json instance_to_json(const InstanceDescription& d) {
  return {{"query_count", d.query_count},     {"dimension_count", d.dimension_count},
          {"database_count", d.database_count}, {"cluster_count", d.cluster_count},
          {"instance_draw", d.instance_draw}, {"seed", to_hex(d.seed)},
          {"content_hash", to_hex(d.content_hash)}};
}

std::string instance_to_text(const InstanceDescription& d) {
  std::string out;
  for (const auto& [key, value] : instance_to_json(d).items()) {
    // Pads the name and its colon to 17 columns: "dimension_count:" has 16 characters and gets one
    // space, "seed:" gets 12. Strings are taken out directly because dump would put quotes around
    // them.
    out += fmt::format("{:<17}{}\n", key + ":", value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

gantry::Result<vector_search::Challenge, std::string> generate_on(const InstanceSpec& spec,
                                                                  const gantry::Arc<gantry::CudaModule>& module,
                                                                  const gantry::Arc<gantry::CudaStream>& stream) {
  auto made = vector_search::generate_instance(vector_search::Seed(spec.seed), spec.track, module.clone(),
                                               stream.clone());
  if (!made) {
    return gantry::Err{fmt::format("cannot generate the instance {} with seed {}: {}",
                                   vector_search::write_track(spec.track), to_hex(spec.seed), made.error().display())};
  }
  return std::move(made).value();
}

gantry::Result<InstanceData, std::string> read_back(const vector_search::Challenge& c) {
  InstanceData data;
  for (auto [buffer, out, what] : {std::tuple(&c.database_vectors, &data.database, "database"),
                                   std::tuple(&c.query_vectors, &data.queries, "query")}) {
    if (buffer->len == 0) continue;  // nothing to read (and maybe no stream)
    auto copied = gantry::memcpy_dtov(buffer->stream, *buffer);
    if (!copied) {
      return gantry::Err{fmt::format("cannot read the instance's {} vectors back: {}", what, copied.error().display())};
    }
    *out = std::move(copied).value();
  }
  return data;
}

// The data must come from read_back on the same challenge, since nothing here compares the two.
InstanceDescription describe(const vector_search::Challenge& c, const InstanceData& data) {
  InstanceDescription d;
  d.query_count = c.query_count;
  d.dimension_count = c.dimension_count;
  d.database_count = c.database_count;
  std::copy(std::begin(c.seed), std::end(c.seed), d.seed.begin());
  // The challenge does not supply the cluster count, so it is worked out again from the seed's
  // draw and the database size. The seed must be copied into d first.
  d.instance_draw = vector_search::instance_draw(vector_search::Seed(d.seed));
  d.cluster_count = vector_search::cluster_count_for(d.database_count, d.instance_draw);
  Blake2b256 hash;
  // The order is part of the hash: queries before database would give another digest for the same
  // instance.
  hash.update({reinterpret_cast<const uint8_t*>(data.database.data()), data.database.size() * sizeof(float)});
  hash.update({reinterpret_cast<const uint8_t*>(data.queries.data()), data.queries.size() * sizeof(float)});
  d.content_hash = hash.finish();
  return d;
}

}  // namespace zor::host
