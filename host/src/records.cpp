/*
 * Turns a round's measurements into ordered JSON and reads them back. round_to_json nests the
 * memory and GPU counters through two helpers that can also be called on their own, and writes
 * absent optional values as null. round_from_json looks up the same keys, so a key renamed on one
 * side must be renamed on the other.
 */
#include "host/src/records.h"

namespace zor::host {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

ordered counters_memory_json(const CounterValues& c) {
  return {{"current", c.curr_memory_usage}, {"peak", c.max_memory_usage}, {"total", c.total_memory_usage}};
}

ordered counters_gpu_json(const CounterValues& c) {
  return {{"fuel_used", c.gantry_fuel_used},
          {"signature", c.gantry_runtime_signature},
          {"host_memory_used", c.gantry_host_memory_used},
          {"device_memory_used", c.gantry_device_memory_used}};
}

namespace {

template <class T>
ordered or_null(const std::optional<T>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}

template <class T>
std::optional<T> optional_field(const json& j, const char* key) {
  // A missing key and an explicit null both mean "no value"; a value of the wrong type still
  // throws from get.
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<T>();
}

}  // namespace

ordered round_to_json(const RoundRecord& r) {
  ordered errors = ordered::array();
  // A call without an error keeps its place as null, so the position in the list still identifies
  // the call: a failure in the second of three calls gives [null, "text", null].
  for (const auto& e : r.errors) errors.push_back(e ? ordered(*e) : ordered(nullptr));
  // A float score is kept exactly: its double value reads back as the
  // same float.
  std::optional<double> score;
  if (r.score) score = static_cast<double>(*r.score);
  // The entries "calls" and "fuel_used" are derived for the reader; round_from_json ignores them
  // and relies on the error list, the budget and the counters instead.
  return {{"round", r.round},
          {"calls", r.errors.size()},
          {"errors", errors},
          {"fuel_budget", r.fuel_budget},
          {"fuel_used", r.fuel_used()},
          {"fuel_remaining", r.counters.fuel_remaining},
          {"signature", r.counters.runtime_signature},
          {"memory", counters_memory_json(r.counters)},
          {"gpu", counters_gpu_json(r.counters)},
          {"gpu_fuel_total", or_null(r.module_fuel_total)},
          {"solutions_saved", r.solutions_saved},
          {"score", or_null(score)},
          {"evaluation_error", or_null(r.evaluation_error)},
          {"entry_point_seconds", r.call_seconds},
          {"references", {{"module", r.module_references}, {"stream", r.stream_references}}}};
}

RoundRecord round_from_json(const json& j) {
  RoundRecord r;
  // Fields read with at() are required: a missing key throws instead of leaving a default that
  // would look like a measurement.
  r.round = j.at("round").get<uint32_t>();
  for (const auto& e : j.at("errors")) {
    r.errors.push_back(e.is_null() ? std::nullopt : std::optional<std::string>(e.get<std::string>()));
  }
  r.fuel_budget = j.at("fuel_budget").get<int64_t>();
  CounterValues& c = r.counters;
  c.fuel_remaining = j.at("fuel_remaining").get<int64_t>();
  c.runtime_signature = j.at("signature").get<uint64_t>();
  const json& m = j.at("memory");
  c.curr_memory_usage = m.at("current").get<int64_t>();
  c.max_memory_usage = m.at("peak").get<int64_t>();
  c.total_memory_usage = m.at("total").get<int64_t>();
  const json& g = j.at("gpu");
  c.gantry_fuel_used = g.at("fuel_used").get<uint64_t>();
  c.gantry_runtime_signature = g.at("signature").get<uint64_t>();
  c.gantry_host_memory_used = g.at("host_memory_used").get<uint64_t>();
  c.gantry_device_memory_used = g.at("device_memory_used").get<uint64_t>();
  r.solutions_saved = j.at("solutions_saved").get<uint64_t>();
  r.module_fuel_total = optional_field<uint64_t>(j, "gpu_fuel_total");
  // Narrowing loses nothing for a score written by round_to_json, since the double there was
  // widened from a float.
  if (auto score = optional_field<double>(j, "score")) r.score = static_cast<float>(*score);
  r.evaluation_error = optional_field<std::string>(j, "evaluation_error");
  // Unlike its neighbours this key may be absent, in which case call_seconds keeps its initial
  // value.
  if (j.contains("entry_point_seconds")) r.call_seconds = j.at("entry_point_seconds").get<std::vector<double>>();
  r.module_references = j.at("references").at("module").get<uint64_t>();
  r.stream_references = j.at("references").at("stream").get<uint64_t>();
  return r;
}

}  // namespace zor::host
