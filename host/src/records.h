// JSON forms of the per-round records (nlohmann::json).
//
// The same form travels from the run process to the parent and appears in
// the report's "rounds" list, so what a user reads is exactly what the
// child measured. round_from_json(round_to_json(r)) == r.
#pragma once

#include <nlohmann/json.hpp>

#include "host/src/calls.h"

namespace zor::host {

// Fields in reading order.
nlohmann::ordered_json counters_memory_json(const CounterValues& c);
nlohmann::ordered_json counters_gpu_json(const CounterValues& c);
nlohmann::ordered_json round_to_json(const RoundRecord& round);
// Throws nlohmann::json::exception on a record of another form.
RoundRecord round_from_json(const nlohmann::json& j);

}  // namespace zor::host
