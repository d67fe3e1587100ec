/*
 * Runs a plug-in in a child process and turns what the child sent, and how it ended, into a
 * report. child_run does the work and sends records as it goes; report_from_child, in the parent,
 * folds them in order and then picks the outcome from the ending. run_isolated and
 * run_isolated_many share these two halves, while help_isolated takes a shorter path of its own.
 * The halves agree only through record kinds, field names and exit statuses, so a change on one
 * side needs its match on the other.
 */
#include "host/src/session.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "host/src/plugin.h"
#include "host/src/records.h"

namespace zor::host {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;
using protocol::Kind;

// Status of a child that stopped because the host itself failed; the
// host_error record says why.
constexpr int kHostFailureStatus = 3;
// Status of a child in which an exception left entry_point; the escaped
// record says so.
constexpr int kEscapedStatus = 4;

// Each phase is announced before its work starts, so after a sudden end the last phase received
// tells where the run was. The returned number becomes the child's status. kDone goes out only
// after all rounds have run and the resources are released.
int child_run(const RunRequest& request, int fd) {
  protocol::Sender out(fd);
  out.phase(RunPhase::kLoading);
  auto loaded = Plugin::load(request.plugin_path);
  if (!loaded) {
    out.host_error(loaded.error());
    return kHostFailureStatus;
  }
  Plugin plugin = std::move(loaded).value();
  CallOptions options = request.calls;
  // Without a requested budget, the fuel the plug-in shows right after loading, before any call,
  // is taken as the budget. It is sent at once so the parent knows it even if no round returns.
  if (!options.fuel_budget) options.fuel_budget = plugin.read_counters().fuel_remaining;
  out.send(Kind::kLoaded, ordered{{"fuel_budget", *options.fuel_budget}});
  const PhaseSink enter = [&out](RunPhase phase, uint32_t round) { out.phase(phase, round); };
  {
    out.phase(RunPhase::kPreparingGpu);
    // A placeholder that lets the result be declared outside the try; the assignment or one of the
    // handlers replaces it.
    gantry::Result<std::unique_ptr<CallResources>, std::string> prepared = gantry::Err{std::string()};
    try {
      // An exception here is reported as a host failure, unlike one leaving run_rounds below,
      // which is put down to the plug-in.
      prepared = request.prepare_resources(enter);
    } catch (const std::exception& e) {
      prepared = gantry::Err{std::string("cannot prepare the call resources: ") + e.what()};
    } catch (...) {
      prepared = gantry::Err{std::string("cannot prepare the call resources")};
    }
    if (!prepared) {
      out.host_error(prepared.error());
      return kHostFailureStatus;
    }
    std::unique_ptr<CallResources> resources = std::move(prepared).value();
    // Sent before the first round, so the report can show the instance even when a call ends the
    // process.
    if (auto instance = resources->instance()) out.send(Kind::kInstance, ordered{{"instance", *instance}});
    gantry::Result<void, std::string> ran;
    try {
      ran = run_rounds(
          plugin, *resources, options,
          [&](const RoundRecord& round, const std::optional<std::string>& solution_text) {
            // Sent as each round is handed over rather than collected, so finished rounds survive
            // a later stop of the process.
            out.send(Kind::kRound, round_to_json(round));
            if (solution_text) out.send(Kind::kSolution, ordered{{"text", *solution_text}});
          },
          enter);
    } catch (...) {
      // What was thrown is the plug-in's own type; it is not inspected.
      // (Sending records never throws, so nothing else arrives here.)
      out.send(Kind::kEscaped);
      // _exit skips destructors, exit handlers and the flushing of stdio buffers, so output still
      // buffered has to be written out first or it would be missing from the captured text.
      std::fflush(nullptr);
      _exit(kEscapedStatus);
    }
    if (!ran) {
      out.host_error(ran.error());
      return kHostFailureStatus;
    }
    // The host's GPU objects go before the plug-in is unloaded.
  }
  out.send(Kind::kDone);
  return 0;
}

// The report of a run from what its child sent and how it ended.
gantry::Result<RunReport, std::string> report_from_child(const RunRequest& request, const ChildResult& c) {
  RunReport report;
  report.plugin_path = request.plugin_path;
  // Holds the requested budget, possibly none, until a loaded record replaces it with the one in
  // effect.
  report.fuel_budget = request.calls.fuel_budget;
  report.time_limit = request.time_limit;
  report.captured_stdout = c.out;
  report.captured_stderr = c.err;
  report.stdout_dropped = c.out_dropped;
  report.stderr_dropped = c.err_dropped;
  bool done = false;
  bool escaped = false;
  // Later records win: the phase, the instance and the solution text end up as the last ones sent,
  // while rounds accumulate. A host_error record ends the reading at once and makes the whole run
  // an error, whatever the child's status.
  for (const protocol::Record& record : protocol::read_records(c.records)) {
    const ordered& f = record.fields;
    // The records are the host's own, but the plug-in runs in the same
    // process and could write anything to the pipe: a record of the wrong
    // form is passed over.
    try {
      switch (record.kind) {
        case Kind::kHostError:
          return gantry::Err{f.value("message", std::string("the run process failed"))};
        case Kind::kLoaded:
          report.fuel_budget = f.at("fuel_budget").get<int64_t>();
          break;
        case Kind::kPhase:
          // An unknown phase key leaves both the phase and its round as they were, so the two stay
          // a matching pair.
          if (auto phase = protocol::phase_from_key(f.value("phase", std::string()))) {
            report.phase = *phase;
            report.phase_round = f.value("round", 0u);
          }
          break;
        case Kind::kInstance:
          report.instance = f.at("instance");
          break;
        case Kind::kRound:
          report.rounds.push_back(round_from_json(json(f)));
          break;
        case Kind::kSolution:
          report.solution_text = f.at("text").get<std::string>();
          break;
        case Kind::kDone:
          done = true;
          break;
        case Kind::kEscaped:
          escaped = true;
          break;
        // child_run does not send this kind; it is used when a solution is evaluated.
        case Kind::kEvaluation:
          break;
      }
    } catch (const nlohmann::json::exception&) {
    }
  }

  // The order of these tests decides the outcome. Status 0 needs the done record too: a plug-in
  // that calls exit(0) itself falls to the last branch, with exit_status 0. The time limit comes
  // before the signal test, since a child killed for it would otherwise count as killed by a
  // signal. An escaped exception needs both its status and its record, because a plug-in may exit
  // with 4 on its own.
  if (c.exited && c.status == 0 && done) {
    report.outcome = Outcome::kCompleted;
  } else if (c.timed_out) {
    report.outcome = Outcome::kTimedOut;
  } else if (c.exited && c.status == kEscapedStatus && escaped) {
    report.outcome = Outcome::kExceptionEscaped;
  } else if (!c.exited) {
    report.outcome = Outcome::kKilledBySignal;
    // For a child that did not exit, status carries the signal number.
    report.signal = c.status;
  } else {
    report.exit_status = c.status;
    if (c.status == kOutOfFuelStatus) {
      report.outcome = Outcome::kOutOfFuel;
      report.stop_signature = stop_signature_of(c);
    } else if (c.status == kDeviceMemoryLimitStatus) {
      report.outcome = Outcome::kDeviceMemoryLimitExceeded;
    } else {
      report.outcome = Outcome::kExited;
    }
  }
  return report;
}

ChildLimits limits_of(const RunRequest& request) { return {request.time_limit, request.output_cap}; }

}  // namespace

// Reads the number from the last signature line in the text; if that one is malformed, earlier
// ones are not tried. The prefix includes the newline before it, so the words in the middle of a
// line do not match. The digits must be followed by a newline, which rejects a number cut short:
// "x\nRuntime signature: 42\n" gives 42, the same text without its final newline gives nothing. A
// value too large for 64 bits also gives nothing.
std::optional<uint64_t> parse_stop_signature(const std::string& out) {
  static constexpr std::string_view kPrefix = "\nRuntime signature: ";
  size_t at = out.rfind(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  const char* first = out.data() + at + kPrefix.size();
  const char* last = out.data() + out.size();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || end == first || end == last || *end != '\n') return std::nullopt;
  return value;
}

// With output dropped, the last signature line may lie beyond the kept beginning, so the tail is
// searched first and the beginning serves as a fallback.
std::optional<uint64_t> stop_signature_of(const ChildResult& child) {
  if (child.out_dropped > 0) {
    if (auto s = parse_stop_signature(child.out_tail)) return s;
  }
  return parse_stop_signature(child.out);
}

// An error means the child could not be run or reported a host failure; a plug-in that crashes or
// is stopped still yields a report.
gantry::Result<RunReport, std::string> run_isolated(const RunRequest& request) {
  auto child = run_in_child([&](int fd) { return child_run(request, fd); }, limits_of(request));
  if (!child) return gantry::Err{child.error()};
  return report_from_child(request, child.value());
}

// request is called several times for an index, in the child and in the parent, so it must give
// the same answer each time. The limits come from request(0) and hold for every run, so all
// requests need the same time limit and output cap.
gantry::Result<void, std::string> run_isolated_many(
    size_t count, size_t jobs, const std::function<RunRequest(size_t)>& request,
    const std::function<void(size_t, gantry::Result<RunReport, std::string>)>& on_report) {
  // Also keeps request(0) from being called when there is no run 0.
  if (count == 0) return {};
  // The child builds its own copy of its request, and the parent builds
  // one again to read the report: nothing is kept for runs not running.
  return run_in_children(
      count, jobs, [&](size_t i, int fd) { return child_run(request(i), fd); }, limits_of(request(0)),
      [&](size_t i, ChildResult&& c) { on_report(i, report_from_child(request(i), c)); });
}

gantry::Result<HelpResult, std::string> help_isolated(const std::string& plugin_path) {
  auto child = run_in_child([&](int fd) {
    protocol::Sender out(fd);
    auto loaded = Plugin::load(plugin_path);
    if (!loaded) {
      out.host_error(loaded.error());
      return kHostFailureStatus;
    }
    loaded.value().help()();
    // Pushes out buffered help text before completion is announced, so that it reaches the
    // captured output.
    std::fflush(stdout);
    out.send(Kind::kDone);
    return 0;
  });
  if (!child) return gantry::Err{child.error()};
  const ChildResult& c = child.value();
  HelpResult result;
  const auto records = protocol::read_records(c.records);
  if (const protocol::Record* e = protocol::find_record(records, Kind::kHostError)) {
    return gantry::Err{e->fields.value("message", std::string("help failed"))};
  }
  // Help that crashes or exits early is still a result, not an error: completed is false, and
  // exited and status tell how it ended.
  result.completed = protocol::find_record(records, Kind::kDone) != nullptr && c.exited && c.status == 0;
  result.exited = c.exited;
  result.status = c.status;
  result.captured_stdout = c.out;
  result.captured_stderr = c.err;
  result.stdout_dropped = c.out_dropped;
  result.stderr_dropped = c.err_dropped;
  return result;
}

}  // namespace zor::host
