// The report of one run, for people (text) and for programs (JSON).
//
// Both forms carry the same fields: the outcome, the error text, the fuel
// budget, fuel used and remaining, the signature, the three memory counters
// and the four GPU counters, the kernel module's fuel total, the solutions
// handed over, the score of the last one (or its evaluation error) and the
// time inside entry_point (the longest call of the round), taken from the
// last round that returned; the generated instance; the per-round figures
// and their total (rounds, calls, fuel used); and the run process's
// captured output, with the bytes dropped beyond the cap. When the process
// ended before its calls returned (fuel stop, memory-limit stop, crash,
// time limit), the counters were not read: the report says so, names the
// phase the run was in (loading, preparing the GPU objects, generating,
// calling, scoring), and gives what is known (the budget; after a fuel
// stop, the signature of its line).
//
// Paths, error texts and output are bytes: the text form shows them with
// invalid UTF-8 replaced, the JSON form losslessly (shown_text.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/src/session.h"

namespace zor::host {

// "completed with an error", "out of fuel", "killed by signal 6 (Aborted)", ...
std::string outcome_text(const RunReport& report);
// Fields in reading order: outcome first, captured output last.
nlohmann::ordered_json report_to_json(const RunReport& report);
std::string report_to_text(const RunReport& report);
// "query_count 10, database_count 1000, ..." from an instance object.
std::string instance_line(const nlohmann::ordered_json& instance);

}  // namespace zor::host
