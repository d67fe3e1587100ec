/*
 * Runs GPU work in a child process and carries the result back to the parent as JSON. Each entry
 * point hands in_child a closure that runs in the child; the value it returns crosses the pipe as
 * the fields of one record, from which the parent rebuilds its own result. An error comes either
 * from the child's host_error record or from a sentence composed from how the child ended. A
 * solution the scoring refuses is no such error: it travels inside an ordinary evaluation record.
 */
#include "host/src/scoring.h"

#include <cstring>

#include <fmt/format.h>

#include "challenges/src/vector_search/evaluate.h"
#include "gantry/src/driver/safe/core.h"
#include "host/src/baseline.h"
#include "host/src/child_protocol.h"
#include "host/src/instance.h"
#include "host/src/isolation.h"

namespace zor::host {

namespace {

// Records keep their fields in order: the instance description's order
// is part of what zor prints.
using json = nlohmann::ordered_json;
using ordered = nlohmann::ordered_json;
using protocol::Kind;

// Status of a child whose work failed; its host_error record says why.
constexpr int kFailedStatus = 3;

// An absent value becomes an explicit JSON null, so the key is still there and a reader can test
// the value's type.
template <class T>
ordered or_null(const std::optional<T>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}

// Runs `work` in a child; it sends one record of kind `kind`, whose fields
// are returned. Host failures come back as errors.
gantry::Result<json, std::string> in_child(Kind kind, const std::function<gantry::Result<json, std::string>()>& work,
                                           const ChildLimits& limits = {}) {
  auto child = run_in_child(
      [&](int fd) {
        protocol::Sender out(fd);
        // Set by the inner lambda, whose own result says only success or error. It stays empty
        // when the work fails, and the early return on !done keeps it from being dereferenced
        // then.
        std::optional<json> record;
        auto done = catching_gpu_panics([&]() -> gantry::Result<void, std::string> {
          auto r = work();
          if (!r) return gantry::Err{r.error()};
          record = std::move(r).value();
          return {};
        });
        if (!done) {
          out.host_error(done.error());
          return kFailedStatus;
        }
        out.send(kind, *record);
        return 0;
      },
      limits);
  if (!child) return gantry::Err{child.error()};
  const ChildResult& c = child.value();
  const auto records = protocol::read_records(c.records);
  // Looked for before the exit status is judged: a child that reported its own failure also ends
  // with kFailedStatus, and its message says more than "exited with status 3".
  if (const protocol::Record* e = protocol::find_record(records, Kind::kHostError)) {
    return gantry::Err{e->fields.value("message", std::string())};
  }
  const protocol::Record* result = protocol::find_record(records, kind);
  // The record alone does not count: a child that sent its result and then crashed or ended with
  // another status is still reported as failed.
  if (result && c.exited && c.status == 0) return result->fields;
  // The time limit is tested first so that such a kill is not described as a plain signal.
  // c.status is an exit status when c.exited holds and a signal number otherwise.
  std::string ending = c.timed_out ? fmt::format("was killed after its time limit of {} ms", limits.time_limit->count())
                       : c.exited  ? fmt::format("exited with status {}", c.status)
                                   : fmt::format("was killed by signal {} ({})", c.status, strsignal(c.status));
  if (c.exited && c.status == 82) ending += " (device memory limit exceeded)";
  // Trailing newlines go so that the child's error output closes the sentence: status 1 with
  // "boom\n" gives "the instance process exited with status 1: boom".
  std::string err = c.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  const char* what = kind == Kind::kInstance ? "instance" : "evaluation";
  return gantry::Err{fmt::format("the {} process {}{}{}", what, ending, err.empty() ? "" : ": ", err)};
}

}  // namespace

// The GPU resources live and end inside the child; only the JSON description comes back.
// instance() is dereferenced unchecked, which is why options.instance has to be set.
gantry::Result<ordered, std::string> generate_isolated(const GpuOptions& options) {
  auto record = in_child(Kind::kInstance, [&]() -> gantry::Result<json, std::string> {
    auto resources = prepare_gpu(options);
    if (!resources) return gantry::Err{resources.error()};
    return json{{"instance", *resources.value()->instance()}};
  });
  if (!record) return gantry::Err{record.error()};
  return ordered(record.value().at("instance"));
}

// Needs options.instance set, as generate_isolated does. The instance is generated again from the
// options in the child, so the solution must have been made for that same instance.
gantry::Result<EvaluationResult, std::string> evaluate_isolated(const GpuOptions& options,
                                                                const vector_search::Solution& solution,
                                                                bool baseline,
                                                                std::optional<std::chrono::milliseconds> time_limit) {
  auto record = in_child(Kind::kEvaluation, [&]() -> gantry::Result<json, std::string> {
    auto objects = open_gpu(options);
    if (!objects) return gantry::Err{objects.error()};
    GpuObjects& gpu = objects.value();
    auto made = generate_on(*options.instance, gpu.module, gpu.stream);
    if (!made) return gantry::Err{made.error()};
    const vector_search::Challenge& challenge = made.value();
    // One host copy of the buffers serves both the description and the CPU baseline.
    auto data = read_back(challenge);
    if (!data) return gantry::Err{data.error()};
    EvaluationResult r;
    r.instance = instance_to_json(describe(challenge, data.value()));
    auto scored = vector_search::evaluate_average_distance(challenge, solution, gpu.module.clone(), gpu.stream.clone());
    if (scored) {
      r.average_distance = scored.value();
    } else {
      // Kept as data, not returned as Err, so the child still sends its record and exits with 0.
      r.error = scored.error().display();
    }
    if (baseline) {
      const VectorSet queries{data.value().queries, challenge.query_count, challenge.dimension_count};
      const VectorSet database{data.value().database, challenge.database_count, challenge.dimension_count};
      Baseline b = exact_nearest(queries, database);
      r.baseline_average_distance = b.average_distance;
      // The solution's indexes are used for recall only once the scoring has accepted them; a
      // refused solution still gets the baseline average.
      if (scored) r.recall_at_1 = recall_at_1(queries, database, b, solution.indexes);
    }
    // Parentheses matter: braces around a single JSON value can wrap it in a one-element array.
    json out(evaluation_to_json(r, baseline));
    out["instance"] = r.instance;
    return out;
  }, ChildLimits{time_limit});
  if (!record) return gantry::Err{record.error()};
  const json& j = record.value();
  EvaluationResult r;
  r.instance = ordered(j.at("instance"));
  // Every float is exactly representable as a double, so the cast back restores the value that was
  // widened.
  if (j["average_distance"].is_number()) r.average_distance = static_cast<float>(j["average_distance"].get<double>());
  if (j["error"].is_string()) r.error = j["error"].get<std::string>();
  // The baseline keys are written only on request, and operator[] on a const JSON object requires
  // the key to exist, so contains comes first. The two keys above are written in either case, null
  // when empty.
  if (j.contains("baseline_average_distance") && j["baseline_average_distance"].is_number()) {
    r.baseline_average_distance = static_cast<float>(j["baseline_average_distance"].get<double>());
  }
  if (j.contains("recall_at_1") && j["recall_at_1"].is_number()) r.recall_at_1 = j["recall_at_1"].get<double>();
  return r;
}

ordered evaluation_to_json(const EvaluationResult& r, bool baseline) {
  auto widen = [](const std::optional<float>& f) {
    return f ? std::optional<double>(static_cast<double>(*f)) : std::nullopt;
  };
  ordered j;
  j["average_distance"] = or_null(widen(r.average_distance));
  j["error"] = or_null(r.error);
  if (baseline) {
    j["baseline_average_distance"] = or_null(widen(r.baseline_average_distance));
    j["recall_at_1"] = or_null(r.recall_at_1);
  }
  return j;
}

}  // namespace zor::host
