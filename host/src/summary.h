// The summary of a batch of runs, computed from the runs' JSON lines.
//
// Every figure is a function of the set of run lines alone, not of their
// order, so the summary of one batch equals the summary of the lines of
// all its shards put together (zor summarize). Fields: runs, completed
// (the run process returned from every call), succeeded (completed without
// an error), scored (a score was computed), errors (count per message:
// the plug-in's error text, or the outcome for runs that did not
// complete), evaluation_errors (count per scoring error), fuel_used and
// score (min / median / max, or null when no run has the figure; the
// median of an even count is the lower middle value).
// Pure functions; thread-safe.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zor::host {

struct RunLine {
  nlohmann::json run;
  std::string where;  // "FILE:LINE"
};

// Appends the run lines of one batch output (JSON objects with a "nonce")
// to `out`. Blank lines and summary lines are skipped; any other line is
// an error naming `name` and the line number.
gantry::Result<void, std::string> read_run_lines(std::istream& in, std::string_view name, std::vector<RunLine>& out);

// An error naming both places when one nonce has two lines.
gantry::Result<void, std::string> check_distinct_nonces(const std::vector<RunLine>& lines);

// The fields of a run line that summarize_runs reads (a batch keeps only
// these of each run).
nlohmann::json summary_fields(const nlohmann::json& run);

nlohmann::ordered_json summarize_runs(const std::vector<nlohmann::json>& runs);
// The summary line of a batch output: {"summary": {...}}.
nlohmann::ordered_json summary_line(const nlohmann::ordered_json& summary);
// The summary for people, one figure per line.
std::string summary_to_text(const nlohmann::ordered_json& summary);

}  // namespace zor::host
