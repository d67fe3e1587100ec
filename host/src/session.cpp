#include "host/src/session.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/src/isolation.h"
#include "host/src/plugin.h"
#include "host/src/records.h"

namespace zor::host {

namespace {

using nlohmann::json;

// Status of a child that stopped because the host itself failed; the
// host_error record says why.
constexpr int kHostFailureStatus = 3;
// Status of a child in which an exception left entry_point; the escaped
// record says so.
constexpr int kEscapedStatus = 4;

bool send(int fd, const json& record) { return write_all(fd, record.dump() + "\n"); }

int child_run(const RunRequest& request, int fd) {
  auto loaded = Plugin::load(request.plugin_path);
  if (!loaded) {
    send(fd, {{"type", "host_error"}, {"message", loaded.error()}});
    return kHostFailureStatus;
  }
  Plugin plugin = std::move(loaded).value();
  CallOptions options = request.calls;
  if (!options.fuel_budget) options.fuel_budget = plugin.read_counters().fuel_remaining;
  send(fd, {{"type", "loaded"}, {"fuel_budget", *options.fuel_budget}});
  {
    gantry::Result<std::unique_ptr<CallResources>, std::string> prepared = gantry::Err{std::string()};
    try {
      prepared = request.prepare_resources();
    } catch (const std::exception& e) {
      prepared = gantry::Err{std::string("cannot prepare the call resources: ") + e.what()};
    } catch (...) {
      prepared = gantry::Err{std::string("cannot prepare the call resources")};
    }
    if (!prepared) {
      send(fd, {{"type", "host_error"}, {"message", prepared.error()}});
      return kHostFailureStatus;
    }
    std::unique_ptr<CallResources> resources = std::move(prepared).value();
    if (auto instance = resources->instance()) send(fd, {{"type", "instance"}, {"instance", *instance}});
    gantry::Result<void, std::string> ran;
    try {
      ran = run_rounds(plugin, *resources, options,
                       [&](const RoundRecord& round, const std::optional<std::string>& solution_text) {
                         json record(round_to_json(round));
                         record["type"] = "round";
                         send(fd, record);
                         if (solution_text) send(fd, {{"type", "solution"}, {"text", *solution_text}});
                       });
    } catch (...) {
      // What was thrown is the plug-in's own type; it is not inspected.
      send(fd, {{"type", "escaped"}});
      std::fflush(nullptr);
      _exit(kEscapedStatus);
    }
    if (!ran) {
      send(fd, {{"type", "host_error"}, {"message", ran.error()}});
      return kHostFailureStatus;
    }
    // The host's GPU objects go before the plug-in is unloaded.
  }
  send(fd, {{"type", "done"}});
  return 0;
}

// The report of a run from what its child sent and how it ended.
gantry::Result<RunReport, std::string> report_from_child(const RunRequest& request, const ChildResult& c) {
  RunReport report;
  report.plugin_path = request.plugin_path;
  report.fuel_budget = request.calls.fuel_budget;
  report.time_limit = request.time_limit;
  report.captured_stdout = c.out;
  report.captured_stderr = c.err;
  bool done = false;
  bool escaped = false;
  std::istringstream lines(c.records);
  std::string line;
  while (std::getline(lines, line)) {
    json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) continue;  // a torn last line of a killed child
    std::string type = record.value("type", "");
    if (type == "host_error") {
      return gantry::Err{record.value("message", std::string("the run process failed"))};
    } else if (type == "loaded") {
      report.fuel_budget = record.at("fuel_budget").get<int64_t>();
    } else if (type == "instance") {
      // Read again in order: the description's fields have a fixed order.
      report.instance = nlohmann::ordered_json::parse(line).at("instance");
    } else if (type == "round") {
      report.rounds.push_back(round_from_json(record));
    } else if (type == "solution") {
      report.solution_text = record.at("text").get<std::string>();
    } else if (type == "done") {
      done = true;
    } else if (type == "escaped") {
      escaped = true;
    }
  }

  if (c.exited && c.status == 0 && done) {
    report.outcome = Outcome::kCompleted;
  } else if (c.timed_out) {
    report.outcome = Outcome::kTimedOut;
  } else if (c.exited && c.status == kEscapedStatus && escaped) {
    report.outcome = Outcome::kExceptionEscaped;
  } else if (!c.exited) {
    report.outcome = Outcome::kKilledBySignal;
    report.signal = c.status;
  } else {
    report.exit_status = c.status;
    if (c.status == kOutOfFuelStatus) {
      report.outcome = Outcome::kOutOfFuel;
      report.stop_signature = parse_stop_signature(c.out);
    } else if (c.status == kDeviceMemoryLimitStatus) {
      report.outcome = Outcome::kDeviceMemoryLimitExceeded;
    } else {
      report.outcome = Outcome::kExited;
    }
  }
  return report;
}

}  // namespace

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

gantry::Result<RunReport, std::string> run_isolated(const RunRequest& request) {
  auto child = run_in_child([&](int fd) { return child_run(request, fd); }, request.time_limit);
  if (!child) return gantry::Err{child.error()};
  return report_from_child(request, child.value());
}

gantry::Result<void, std::string> run_isolated_many(
    size_t count, size_t jobs, const std::function<RunRequest(size_t)>& request,
    const std::function<void(size_t, gantry::Result<RunReport, std::string>)>& on_report) {
  if (count == 0) return {};
  // The child builds its own copy of its request, and the parent builds
  // one again to read the report: nothing is kept for runs not running.
  return run_in_children(
      count, jobs, [&](size_t i, int fd) { return child_run(request(i), fd); }, request(0).time_limit,
      [&](size_t i, ChildResult&& c) { on_report(i, report_from_child(request(i), c)); });
}

gantry::Result<HelpResult, std::string> help_isolated(const std::string& plugin_path) {
  auto child = run_in_child([&](int fd) {
    auto loaded = Plugin::load(plugin_path);
    if (!loaded) {
      send(fd, {{"type", "host_error"}, {"message", loaded.error()}});
      return kHostFailureStatus;
    }
    loaded.value().help()();
    std::fflush(stdout);
    send(fd, {{"type", "done"}});
    return 0;
  });
  if (!child) return gantry::Err{child.error()};
  const ChildResult& c = child.value();
  HelpResult result;
  std::istringstream lines(c.records);
  std::string line;
  while (std::getline(lines, line)) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    std::string type = record.value("type", "");
    if (type == "host_error") return gantry::Err{record.value("message", std::string("help failed"))};
    if (type == "done") result.completed = true;
  }
  result.completed = result.completed && c.exited && c.status == 0;
  result.exited = c.exited;
  result.status = c.status;
  result.captured_stdout = c.out;
  result.captured_stderr = c.err;
  return result;
}

}  // namespace zor::host
