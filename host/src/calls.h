// Calling entry_point: budgets, counters and rounds of calls.
//
// A run is a number of rounds; a round is one call, or several concurrent
// calls on separate threads, made after setting the fuel budget (and, unless
// asked not to, clearing the memory and GPU counters and putting the
// signature back to the plug-in's starting value, so that each round's
// figures are its own: identical rounds give identical figures). After each round the
// counters are read, the error texts taken and the error objects released,
// and the round's record is handed to the caller at once, because a later
// round may end the process (fuel stop, memory-limit stop, crash).
//
// Concurrent calls share one budget and one set of counters, so a round's
// figures are those of all its calls together.
//
// The solution callback keeps the last solution handed to it in a round
// and counts them; after the round the resources score it (end_round).
// Its contract (abi.h, SaveSolutionOps): the solution is a
// const vector_search::Solution*, copied before the callback returns; a
// null pointer is refused with an error object the plug-in may return or
// release.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/src/call_resources.h"
#include "host/src/plugin.h"

namespace zor::host {

struct CallOptions {
  // The budget stored before each round; none keeps the value the plug-in
  // holds when the run starts (built into it) as the budget.
  std::optional<int64_t> fuel_budget;
  // The hyperparameter text, or none.
  std::optional<std::string> hyperparameters;
  // Clear the memory and GPU counters and restore the signature before
  // each round; otherwise every counter carries on from the round before.
  bool reset_counters = true;
  uint32_t rounds = 1;
  uint32_t threads = 1;
};

struct RoundRecord {
  uint32_t round = 0;  // from 1
  int64_t fuel_budget = 0;
  // One entry per call of the round: the error's display text, or none for
  // success.
  std::vector<std::optional<std::string>> errors;
  CounterValues counters;
  // Solutions the callback took in this round (the last one is scored).
  uint64_t solutions_saved = 0;
  // Per call, in the order of `errors`: seconds spent inside entry_point.
  std::vector<double> call_seconds;
  // The scoring of the last solution, and the module's fuel total.
  std::optional<float> score;
  std::optional<std::string> evaluation_error;
  std::optional<uint64_t> module_fuel_total;
  // Strong counts of the module and stream after the round.
  uint64_t module_references = 0;
  uint64_t stream_references = 0;

  // Fuel taken by the round's calls: the budget minus what remains
  // (wrapping, as the plug-in's own counter arithmetic does).
  int64_t fuel_used() const {
    return static_cast<int64_t>(static_cast<uint64_t>(fuel_budget) -
                                static_cast<uint64_t>(counters.fuel_remaining));
  }

  bool operator==(const RoundRecord&) const = default;
};

// Runs the rounds, calling on_round after each one (with the last
// solution's text when the resources give it), and enter(kCalling, round)
// before each round's calls. An exception that leaves entry_point (the
// plug-in failed inside its own failure handling) ends the run: it is
// rethrown once the round's other calls have returned. Errors: the
// resources could not prepare a round (a host failure).
gantry::Result<void, std::string> run_rounds(
    Plugin& plugin, CallResources& resources, const CallOptions& options,
    const std::function<void(const RoundRecord&, const std::optional<std::string>& solution_text)>& on_round,
    const PhaseSink& enter = nullptr);

}  // namespace zor::host
