/*
 * Renders a finished run as a JSON document or as aligned text. Both forms ask last_round first: a
 * completed run shows the figures of its last round at the top, while another outcome shows nulls
 * or the reason why they are missing. Rounds that did finish are still listed and summed in either
 * case. Strings from outside stay raw while the report is put together and are converted on
 * output, by with_exact_bytes for JSON and by shown for text.
 */
#include "host/src/report.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "host/src/records.h"
#include "host/src/shown_text.h"

namespace zor::host {

using nlohmann::json;

namespace {

// Null means that no final figures exist, either because the run did not complete or because it
// has no rounds. The pointer refers into the report, so it must not outlive it.
const RoundRecord* last_round(const RunReport& r) {
  return r.outcome == Outcome::kCompleted && !r.rounds.empty() ? &r.rounds.back() : nullptr;
}

// The first error of the round, if any call failed.
const std::optional<std::string>* first_error(const RoundRecord& round) {
  // The result points at the optional inside the round, which is why callers dereference twice to
  // reach the text; null means that no call failed.
  for (const auto& e : round.errors) {
    if (e) return &e;
  }
  return nullptr;
}

const char* outcome_key(Outcome o) {
  switch (o) {
    case Outcome::kCompleted: return "completed";
    case Outcome::kOutOfFuel: return "out_of_fuel";
    case Outcome::kDeviceMemoryLimitExceeded: return "device_memory_limit_exceeded";
    case Outcome::kKilledBySignal: return "killed_by_signal";
    case Outcome::kExited: return "exited";
    case Outcome::kExceptionEscaped: return "exception_escaped";
    case Outcome::kTimedOut: return "timed_out";
  }
  // Reached only for a value outside the enumerators above. With no default label, a compiler that
  // checks switches can point out a newly added enumerator.
  return "exited";
}

// The plug-in's output under a heading, each line indented; a cut stream
// says how much of it is shown.
void indent_block(std::string& out, const char* heading, const std::string& bytes, uint64_t dropped) {
  // A stream with no kept bytes but some dropped ones still gets its heading, so the loss stays
  // visible.
  if (bytes.empty() && dropped == 0) return;
  if (dropped == 0) {
    out += fmt::format("{}:\n", heading);
  } else {
    out += fmt::format("{} (its first {} bytes; {} more were dropped):\n", heading, bytes.size(), dropped);
  }
  // The conversion comes before the split, while the heading above counts the raw bytes, so the
  // two lengths can differ.
  const std::string text = shown(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(start, end - start);
    out += piece.empty() ? std::string("  |\n") : fmt::format("  | {}\n", piece);
    // Stepping past the newline means that a final one adds no empty row: "a\nb\n" gives two rows,
    // whereas "a\n\nb" gives three, the middle one a bare bar.
    start = end + 1;
  }
}

// Where the run process was when it ended: "while preparing the GPU
// objects", "while calling entry_point in round 2".
std::string phase_words(const RunReport& r) {
  std::string words = fmt::format("while {}", protocol::phase_text(r.phase));
  // Round 0 stands for "no particular round" and is left out; report_to_json writes null for it.
  if (r.phase_round > 0) words += fmt::format(" in round {}", r.phase_round);
  return words;
}

// Why the counters of a run that did not complete are not known.
std::string not_available(const RunReport& r) {
  if (r.phase == RunPhase::kCalling) return "not available (the run process ended during a call)";
  return fmt::format("not available (the run process ended {}{})", phase_words(r),
                     r.rounds.empty() ? ", before any call" : "");
}

struct Total {
  size_t calls = 0;
  int64_t fuel_used = 0;
};

// All rounds together. Fuel adds up (each round's budget is set afresh);
// the signature and the other counters are per round, or carried on with
// --keep-counters, and are read from the rounds themselves.
Total total_of(const RunReport& r) {
  Total t;
  uint64_t fuel = 0;  // wrapping, as fuel_used does
  for (const auto& round : r.rounds) {
    t.calls += round.errors.size();
    // Summing as unsigned avoids signed overflow, which is undefined, and negative figures still
    // come out right: 2 and -5 add up to 2^64 - 3, which the cast back turns into -3.
    fuel += static_cast<uint64_t>(round.fuel_used());
  }
  t.fuel_used = static_cast<int64_t>(fuel);
  return t;
}

// The longest call of the round, in seconds.
double longest_call(const RoundRecord& round) {
  // Starting from 0 gives a round without recorded times the result 0 instead of reading an empty
  // list.
  double longest = 0;
  for (double s : round.call_seconds) longest = std::max(longest, s);
  return longest;
}

}  // namespace

// An absent key shows as 0 or as empty text, but a present key of the wrong type throws; the seed
// in particular has to be a JSON string.
std::string instance_line(const nlohmann::ordered_json& i) {
  return fmt::format("query_count {}, database_count {}, cluster_count {}, seed {}, content hash {}",
                     i.value("query_count", 0u), i.value("database_count", 0u), i.value("cluster_count", 0u),
                     i.value("seed", std::string()), i.value("content_hash", std::string()));
}

std::string outcome_text(const RunReport& r) {
  switch (r.outcome) {
    case Outcome::kCompleted: {
      const RoundRecord* last = last_round(r);
      // Only the last round decides the wording: an error in an earlier round of a completed run
      // shows up in the round list, not here. A completed run without rounds reads as a success.
      return last && first_error(*last) ? "completed with an error" : "completed with success";
    }
    case Outcome::kOutOfFuel: return "out of fuel";
    case Outcome::kDeviceMemoryLimitExceeded: return "device memory limit exceeded";
    case Outcome::kKilledBySignal: {
      const char* name = strsignal(r.signal);
      // strsignal may return null on some systems, and a null pointer must not reach the
      // formatter.
      return fmt::format("killed by signal {} ({})", r.signal, name ? name : "unknown signal");
    }
    case Outcome::kExited: return fmt::format("exited with status {}", r.exit_status);
    case Outcome::kExceptionEscaped: return "an exception escaped entry_point";
    case Outcome::kTimedOut:
      return fmt::format("timed out after {} ms {}", r.time_limit ? r.time_limit->count() : 0, phase_words(r));
  }
  return "unknown";
}

nlohmann::ordered_json report_to_json(const RunReport& r) {
  using json = nlohmann::ordered_json;
  const RoundRecord* last = last_round(r);
  // The local alias makes this an ordered object, so the keys appear in the order of the
  // assignments below.
  json j;
  j["outcome"] = outcome_key(r.outcome);
  j["outcome_text"] = outcome_text(r);
  j["plugin"] = r.plugin_path;
  // Only these three outcomes carry an exit status; for the others the field is null, so that a
  // leftover number is not taken for a real status.
  bool has_status = r.outcome == Outcome::kOutOfFuel || r.outcome == Outcome::kDeviceMemoryLimitExceeded ||
                    r.outcome == Outcome::kExited;
  j["exit_status"] = has_status ? json(r.exit_status) : json(nullptr);
  j["signal"] = r.outcome == Outcome::kKilledBySignal ? json(r.signal) : json(nullptr);
  j["fuel_budget"] = r.fuel_budget ? json(*r.fuel_budget) : json(nullptr);
  // Both branches set the same twelve keys in the same order, so a reader can rely on each key
  // being there whatever the outcome. A key added to one branch belongs in the other too.
  if (last) {
    const auto* error = first_error(*last);
    j["success"] = error == nullptr;
    j["error"] = error ? json(**error) : json(nullptr);
    j["fuel_used"] = last->fuel_used();
    j["fuel_remaining"] = last->counters.fuel_remaining;
    j["signature"] = last->counters.runtime_signature;
    j["memory"] = counters_memory_json(last->counters);
    j["gpu"] = counters_gpu_json(last->counters);
    j["gpu_fuel_total"] = last->module_fuel_total ? json(*last->module_fuel_total) : json(nullptr);
    j["solutions_saved"] = last->solutions_saved;
    j["score"] = last->score ? json(static_cast<double>(*last->score)) : json(nullptr);
    j["evaluation_error"] = last->evaluation_error ? json(*last->evaluation_error) : json(nullptr);
    j["entry_point_seconds"] = longest_call(*last);
  } else {
    j["success"] = nullptr;
    j["error"] = nullptr;
    j["fuel_used"] = nullptr;
    j["fuel_remaining"] = nullptr;
    // The signature is the one figure that can survive an unfinished run, when stop_signature was
    // recorded.
    j["signature"] = r.stop_signature ? json(*r.stop_signature) : json(nullptr);
    j["memory"] = nullptr;
    j["gpu"] = nullptr;
    for (const char* key : {"gpu_fuel_total", "solutions_saved", "score", "evaluation_error", "entry_point_seconds"}) {
      j[key] = nullptr;
    }
  }
  j["phase"] = r.outcome == Outcome::kCompleted ? json(nullptr) : json(protocol::phase_key(r.phase));
  j["phase_round"] = r.outcome == Outcome::kCompleted || r.phase_round == 0 ? json(nullptr) : json(r.phase_round);
  j["instance"] = r.instance ? *r.instance : json(nullptr);
  json rounds = json::array();
  // Filled for unfinished runs as well, which makes this the place to find the rounds completed
  // before the end.
  for (const auto& round : r.rounds) rounds.push_back(round_to_json(round));
  j["rounds"] = rounds;
  const Total total = total_of(r);
  j["total"] = {{"rounds", r.rounds.size()}, {"calls", total.calls}, {"fuel_used", total.fuel_used}};
  // Raw bytes can be stored in a JSON string here, but nlohmann's default dump throws on invalid
  // UTF-8, so the conversion at the end has to cover the whole object.
  j["stdout"] = r.captured_stdout;
  j["stdout_dropped_bytes"] = r.stdout_dropped;
  j["stderr"] = r.captured_stderr;
  j["stderr_dropped_bytes"] = r.stderr_dropped;
  // Paths, error texts and output are bytes: shown losslessly.
  return with_exact_bytes(j);
}

std::string report_to_text(const RunReport& r) {
  const RoundRecord* last = last_round(r);
  std::string out;
  // Values may hold bytes from outside (paths, error texts): shown with
  // invalid sequences replaced.
  auto line = [&](std::string_view label, const std::string& value) {
    // The colon is joined to the label before padding, so values line up in column 17. The longest
    // label, "fuel remaining:", takes 15 characters and still leaves a space; one of 16 or more
    // would touch its value.
    out += fmt::format("{:<16}{}\n", fmt::format("{}:", label), shown(value));
  };
  line("plug-in", r.plugin_path);
  if (r.instance) line("instance", instance_line(*r.instance));
  line("outcome", outcome_text(r));
  if (last) {
    const auto* error = first_error(*last);
    if (error) line("error", **error);
    // Solutions and scores mean something only with an instance; without one these rows are left
    // out instead of showing zeros.
    if (r.instance) {
      line("solutions", fmt::format("{} handed over", last->solutions_saved));
      if (last->score) line("score", fmt::format("{} (average distance)", *last->score));
      if (last->evaluation_error) line("score", fmt::format("none: {}", *last->evaluation_error));
      if (!last->score && !last->evaluation_error) line("score", "none: no solution was saved");
    }
    line("time in call", fmt::format("{:.6f} s", longest_call(*last)));
  }
  line("fuel budget", r.fuel_budget ? fmt::format("{}", *r.fuel_budget) : "unknown");
  if (last) {
    const CounterValues& c = last->counters;
    line("fuel used", fmt::format("{}", last->fuel_used()));
    line("fuel remaining", fmt::format("{}", c.fuel_remaining));
    line("signature", fmt::format("{}", c.runtime_signature));
    line("memory", fmt::format("current {}, peak {}, total {}", c.curr_memory_usage, c.max_memory_usage,
                               c.total_memory_usage));
    line("gpu", fmt::format("fuel used {}, signature {}, host memory {}, device memory {}",
                            c.gantry_fuel_used, c.gantry_runtime_signature, c.gantry_host_memory_used,
                            c.gantry_device_memory_used));
    if (last->module_fuel_total) line("kernel fuel", fmt::format("{} (the module's gpu_fuel_total)", *last->module_fuel_total));
  } else {
    const std::string why = not_available(r);
    line("fuel used", why);
    // Running out of fuel tells the sign of the counter even though its value is lost, so this row
    // can say more than the others.
    line("fuel remaining", r.outcome == Outcome::kOutOfFuel ? "below zero" : why);
    line("signature", r.stop_signature ? fmt::format("{} (from the fuel-stop line)", *r.stop_signature) : why);
    line("memory", why);
    line("gpu", why);
  }
  // A completed run with one round of one call skips the table, which would repeat the rows above.
  // An unfinished run with at least one finished round gets it even for a single call, because its
  // figures appear nowhere else in the text.
  bool per_round = r.rounds.size() > 1 || (!r.rounds.empty() && r.rounds.front().errors.size() > 1) ||
                   (!last && !r.rounds.empty());
  if (per_round) {
    out += "rounds:\n";
    out += fmt::format("  {:>5} {:>5} {:>12} {:>14} {:>20} {:>28} {:>12} {:>20} {:>12}\n", "round", "calls",
                       "fuel used", "fuel remaining", "signature", "memory cur/peak/total", "gpu fuel",
                       "gpu signature", "gpu device");
    for (const auto& round : r.rounds) {
      const CounterValues& c = round.counters;
      size_t failed = 0;
      for (const auto& e : round.errors) failed += e ? 1 : 0;
      // The widths must match those of the heading row above; the last, unpadded field is the note
      // on failed calls and has no heading.
      out += fmt::format("  {:>5} {:>5} {:>12} {:>14} {:>20} {:>28} {:>12} {:>20} {:>12}{}\n", round.round,
                         round.errors.size(), round.fuel_used(), c.fuel_remaining, c.runtime_signature,
                         fmt::format("{}/{}/{}", c.curr_memory_usage, c.max_memory_usage, c.total_memory_usage),
                         c.gantry_fuel_used, c.gantry_runtime_signature, c.gantry_device_memory_used,
                         failed ? fmt::format("  ({} with an error)", failed) : "");
    }
    const Total total = total_of(r);
    line("total", fmt::format("{} rounds, {} calls, fuel used {}", r.rounds.size(), total.calls, total.fuel_used));
  }
  indent_block(out, "plug-in standard output", r.captured_stdout, r.stdout_dropped);
  indent_block(out, "plug-in standard error", r.captured_stderr, r.stderr_dropped);
  return out;
}

}  // namespace zor::host
