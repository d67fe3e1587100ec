/*
 * Reads the JSON lines of batch outputs and reduces the runs to one summary object, shown as JSON
 * or as text. read_run_lines collects the lines with their places, and check_distinct_nonces then
 * looks for repeats; it reads each nonce unchecked, so it needs lines that read_run_lines
 * accepted. summarize_runs does the counting, and summary_to_text works only from its result, so
 * both forms show the same figures.
 */
#include "host/src/summary.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

namespace zor::host {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// min / median / max of the values, or null for none.
template <class T>
ordered spread(std::vector<T> values) {
  // Without this return, front() and the unsigned size - 1 below would be invalid for an empty
  // vector.
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  return {{"min", values.front()}, {"median", values[(values.size() - 1) / 2]}, {"max", values.back()}};
}

// Scores are floats widened to doubles: shown as the floats they are.
std::string spread_text(const ordered& s, bool floats) {
  if (s.is_null()) return "none";
  auto show = [&](const ordered& v) {
    // A score of 0.1f widened to double would print as 0.10000000149011612; narrowed again it
    // prints as 0.1.
    return floats ? fmt::format("{}", static_cast<float>(v.get<double>())) : v.dump();
  };
  return fmt::format("min {}, median {}, max {}", show(s["min"]), show(s["median"]), show(s["max"]));
}

}  // namespace

gantry::Result<void, std::string> read_run_lines(std::istream& in, std::string_view name, std::vector<RunLine>& out) {
  std::string line;
  // Skipped lines are counted too, so the number in `where` is the line's real place in its input.
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Text that does not parse gives a discarded value, which is not an object, so the next check
    // refuses it as well.
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    const std::string where = fmt::format("{}:{}", name, number);
    if (!j.is_object()) return gantry::Err{fmt::format("{}: not a JSON object", where)};
    // This must come before the nonce check, since a summary line has no nonce.
    if (j.contains("summary")) continue;
    // The parser stores non-negative integers as unsigned, so -1, 1.5 and "7" are all refused
    // here.
    if (!j.contains("nonce") || !j["nonce"].is_number_unsigned()) {
      return gantry::Err{fmt::format("{}: not a run line of zor batch (no unsigned \"nonce\")", where)};
    }
    out.push_back({std::move(j), where});
  }
  // getline stops in the same way at the end of input and on a read error; only bad() tells them
  // apart.
  if (in.bad()) return gantry::Err{fmt::format("cannot read {}", name)};
  return {};
}

gantry::Result<void, std::string> check_distinct_nonces(const std::vector<RunLine>& lines) {
  std::unordered_map<uint64_t, const RunLine*> seen;
  for (const RunLine& l : lines) {
    uint64_t nonce = l.run["nonce"].get<uint64_t>();
    // emplace keeps an existing entry, so on a repeat `it` still points to the first run with this
    // nonce.
    auto [it, fresh] = seen.emplace(nonce, &l);
    if (!fresh) return gantry::Err{fmt::format("nonce {} has two runs: {} and {}", nonce, it->second->where, l.where)};
  }
  return {};
}

// A field the run lacks stays absent rather than becoming null. A new field read by summarize_runs
// must be added to this list too.
json summary_fields(const json& run) {
  json out = json::object();
  for (const char* key : {"nonce", "outcome", "outcome_text", "success", "error", "evaluation_error", "fuel_used",
                          "score"}) {
    if (run.contains(key)) out[key] = run[key];
  }
  return out;
}

ordered summarize_runs(const std::vector<json>& runs) {
  uint64_t completed = 0, succeeded = 0, scored = 0;
  // Sorted maps give the messages an order that does not depend on the order of the runs.
  std::map<std::string, uint64_t> errors, evaluation_errors;
  std::vector<int64_t> fuel;
  std::vector<double> scores;
  for (const json& r : runs) {
    const bool done = r.value("outcome", "") == "completed";
    completed += done ? 1 : 0;
    // Each run either adds to `succeeded` or adds one to `errors`, so the two together equal
    // `runs`. An error text takes precedence over the outcome's text.
    if (done && r.value("success", false)) {
      ++succeeded;
    } else if (r.contains("error") && r["error"].is_string()) {
      ++errors[r["error"].get<std::string>()];
    } else {
      ++errors[r.value("outcome_text", r.value("outcome", std::string("unknown")))];
    }
    if (r.contains("evaluation_error") && r["evaluation_error"].is_string()) {
      ++evaluation_errors[r["evaluation_error"].get<std::string>()];
    }
    // Fuel is taken whatever the outcome, so a run that failed still counts in the spread if its
    // line has the figure.
    if (r.contains("fuel_used") && r["fuel_used"].is_number_integer()) fuel.push_back(r["fuel_used"].get<int64_t>());
    if (r.contains("score") && r["score"].is_number()) {
      ++scored;
      scores.push_back(r["score"].get<double>());
    }
  }
  ordered s;
  s["runs"] = runs.size();
  s["completed"] = completed;
  s["succeeded"] = succeeded;
  s["scored"] = scored;
  s["errors"] = ordered::object();
  for (const auto& [message, count] : errors) s["errors"][message] = count;
  s["evaluation_errors"] = ordered::object();
  for (const auto& [message, count] : evaluation_errors) s["evaluation_errors"][message] = count;
  s["fuel_used"] = spread(std::move(fuel));
  s["score"] = spread(std::move(scores));
  return s;
}

ordered summary_line(const ordered& summary) { return {{"summary", summary}}; }

std::string summary_to_text(const ordered& s) {
  std::string out;
  auto line = [&](std::string_view label, const std::string& value) {
    // The colon is joined to the label before padding, so every value starts at column 20.
    out += fmt::format("{:<19}{}\n", fmt::format("{}:", label), value);
  };
  line("runs", s["runs"].dump());
  line("completed", s["completed"].dump());
  line("succeeded", s["succeeded"].dump());
  line("scored", s["scored"].dump());
  line("fuel used", spread_text(s["fuel_used"], false));
  line("score", spread_text(s["score"], true));
  // `s` is const, so indexing needs the key to exist; summarize_runs sets both objects even when
  // they are empty.
  for (const char* key : {"errors", "evaluation_errors"}) {
    if (s[key].empty()) continue;
    out += fmt::format("{}:\n", key == std::string_view("errors") ? "errors" : "evaluation errors");
    for (const auto& [message, count] : s[key].items()) out += fmt::format("  {:>6}  {}\n", count.dump(), message);
  }
  return out;
}

}  // namespace zor::host
