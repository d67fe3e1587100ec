// What the host lends or hands to each entry_point call besides the text.
//
// A CallResources object owns the challenge, the device-properties record,
// and the host's own references to the module and the stream; it outlives
// every call made with it. new_module_reference/new_stream_reference each
// produce one extra counted reference, which passes to the plug-in with the
// call (the plug-in releases it). The host's own references keep the
// objects alive between calls. Thread-safe: references may be taken from
// several threads at once; begin_round and end_round are called on one
// thread while no call is running.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "challenges/src/vector_search/challenge.h"
#include "support/result.h"
#include "host/src/child_protocol.h"
#include "plugin/include/zor/abi.h"

namespace zor::host {

using protocol::RunPhase;

// Told when a run enters a phase (in the run process: it sends the phase
// record); `round` counts from 1, 0 outside the rounds. May be empty.
using PhaseSink = std::function<void(RunPhase phase, uint32_t round)>;

// What end_round found out after a round's calls.
struct RoundEnd {
  // The score of the last solution handed over, or why it has none (both
  // none: no instance to score against, or no solution was handed over).
  std::optional<float> score;
  std::optional<std::string> evaluation_error;
  // The kernel module's running total of metered-launch fuel for the round
  // (its global gpu_fuel_total), when the module keeps one.
  std::optional<uint64_t> module_fuel_total;
  // The text form of the last solution, when asked for.
  std::optional<std::string> solution_text;
};

class CallResources {
 public:
  virtual ~CallResources() = default;
  virtual const abi::Challenge* challenge() const = 0;
  virtual const void* device_properties() const = 0;
  virtual abi::ModuleBlock* new_module_reference() = 0;
  virtual abi::StreamBlock* new_stream_reference() = 0;
  // Strong counts of the module and stream blocks now: once the calls have
  // returned, the host's own references alone (a plug-in that keeps or
  // drops one reference too many shows here).
  virtual uint64_t module_strong_count() const = 0;
  virtual uint64_t stream_strong_count() const = 0;

  // The generated instance's description (zor generate's JSON object), or
  // none when the challenge is not a generated instance.
  virtual std::optional<nlohmann::ordered_json> instance() const { return std::nullopt; }
  // Before a round's calls, after the plug-in's counters were cleared
  // (`reset`) or kept. Errors are host failures.
  virtual gantry::Result<void, std::string> begin_round(bool reset) { return {}; }
  // After a round's calls, with the last solution handed over in it. An
  // implementation that scores it says so first (RunPhase::kScoring).
  virtual RoundEnd end_round(const std::optional<vector_search::Solution>& last) { return {}; }
};

}  // namespace zor::host
