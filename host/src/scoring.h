// zor generate and zor evaluate: instance work outside any plug-in, each
// in a child process of its own (as plug-in runs are), so that a driver
// that crashes or a device-memory stop cannot take the command down with
// it.
//
// generate_isolated generates the instance and describes it.
// evaluate_isolated generates it, scores a solution with the challenge's
// scoring kernel and, when asked, computes the exact nearest-neighbour
// baseline on the host CPU (baseline.h) from the buffers read back.
// Errors are host failures (no driver, no module, generation failed, the
// child ended unexpectedly); a solution the scoring refuses is a result.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "challenges/src/vector_search/challenge.h"
#include "support/result.h"
#include "host/src/gpu_setup.h"

namespace zor::host {

// The description of the instance of `options.instance` (which must be
// set), as instance_to_json gives it.
gantry::Result<nlohmann::ordered_json, std::string> generate_isolated(const GpuOptions& options);

struct EvaluationResult {
  nlohmann::ordered_json instance;
  // The score, or why there is none (the scoring's error text).
  std::optional<float> average_distance;
  std::optional<std::string> error;
  // With the baseline: the exact nearest-neighbour average, and the share
  // of queries whose chosen vector is at the nearest distance (none when
  // the solution is refused or there are no queries).
  std::optional<float> baseline_average_distance;
  std::optional<double> recall_at_1;
};

// With a time limit, a child still working when it is up is killed and
// the evaluation fails.
gantry::Result<EvaluationResult, std::string> evaluate_isolated(
    const GpuOptions& options, const vector_search::Solution& solution, bool baseline,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// {"average_distance": .., "error": .., and with the baseline
// "baseline_average_distance", "recall_at_1"}; floats exactly.
nlohmann::ordered_json evaluation_to_json(const EvaluationResult& r, bool baseline);

}  // namespace zor::host
