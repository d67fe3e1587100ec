// One isolated run of a plug-in, from loading to the report.
//
// run_isolated forks a child that loads the plug-in, prepares the call
// resources, runs the rounds of calls and sends a record after each round
// back over a pipe (child_protocol.h), and a phase record as it enters
// each phase, so that a run that ends early is known to have ended while
// loading, preparing the GPU objects, generating, calling or scoring. The
// parent tells the outcomes apart by the child's
// ending: the records ran to their end (completed), exit status 87 (out of
// fuel; the signature comes from the fuel-stop line on the child's
// standard output), 82 (device memory limit exceeded), a signal, an
// exception that left entry_point, the run's time limit, or any other
// status. Only failures of the host itself — the plug-in cannot be
// loaded, the GPU objects cannot be prepared, the child cannot be started —
// are errors of run_isolated; everything the plug-in does is an outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "host/src/call_resources.h"
#include "host/src/calls.h"
#include "host/src/child_protocol.h"
#include "host/src/isolation.h"

namespace zor::host {

// Exit statuses with which a plug-in ends its process.
inline constexpr int kOutOfFuelStatus = 87;
inline constexpr int kDeviceMemoryLimitStatus = 82;

// Makes the call resources, telling `enter` of the phases it goes through
// after RunPhase::kPreparingGpu (generating, say, and later scoring).
using ResourceFactory =
    std::function<gantry::Result<std::unique_ptr<CallResources>, std::string>(const PhaseSink& enter)>;

struct RunRequest {
  std::string plugin_path;  // bytes, as given
  CallOptions calls;
  // Called in the child after the plug-in is loaded.
  ResourceFactory prepare_resources;
  // Wall-clock limit of the whole run process; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Bytes kept of each of the plug-in's standard output and error.
  size_t output_cap = kDefaultOutputCap;
};

enum class Outcome {
  kCompleted,                  // every round returned; see the rounds' errors
  kOutOfFuel,                  // status 87
  kDeviceMemoryLimitExceeded,  // status 82
  kKilledBySignal,             // abort, crash
  kExited,                     // any other exit status
  kExceptionEscaped,           // an exception left entry_point
  kTimedOut,                   // killed when the run's time limit was up
};

struct RunReport {
  std::string plugin_path;
  Outcome outcome = Outcome::kCompleted;
  int exit_status = 0;  // when the process exited (not for kCompleted)
  int signal = 0;       // for kKilledBySignal
  std::optional<int64_t> fuel_budget;
  std::optional<std::chrono::milliseconds> time_limit;
  // The signature printed on the fuel-stop line, for kOutOfFuel.
  std::optional<uint64_t> stop_signature;
  // The rounds that returned before the process ended.
  std::vector<RoundRecord> rounds;
  // The generated instance the calls were given (zor generate's object).
  std::optional<nlohmann::ordered_json> instance;
  // The text form of the last scored round's last solution, when the
  // resources were asked to give it.
  std::optional<std::string> solution_text;
  // The phase the run process was in last, and its round (0: none).
  protocol::RunPhase phase = protocol::RunPhase::kLoading;
  uint32_t phase_round = 0;
  // The run process's output up to the cap, and how much more was dropped.
  std::string captured_stdout;
  std::string captured_stderr;
  uint64_t stdout_dropped = 0;
  uint64_t stderr_dropped = 0;
};

gantry::Result<RunReport, std::string> run_isolated(const RunRequest& request);

// Runs request(0) .. request(count - 1) as run_isolated does, each in its
// own child, at most `jobs` at once, all with request(0)'s time limit.
// `request` must give the same request for an index every time it is
// asked (it is asked in the child and again for the report).
// on_report(index, report) runs in the calling process as each run ends,
// in the order they end; a host failure of one run is its report's error.
// Errors: a child could not be started.
gantry::Result<void, std::string> run_isolated_many(
    size_t count, size_t jobs, const std::function<RunRequest(size_t index)>& request,
    const std::function<void(size_t index, gantry::Result<RunReport, std::string> report)>& on_report);

// What `help` printed, and how its process ended.
struct HelpResult {
  bool completed = false;  // help returned normally
  bool exited = false;     // otherwise: the process exited with `status` ...
  int status = 0;          // ... or was killed by signal `status`
  std::string captured_stdout;  // up to the cap
  std::string captured_stderr;
  uint64_t stdout_dropped = 0;
  uint64_t stderr_dropped = 0;
};

// Loads the plug-in in a child process and calls its help. Errors are host
// failures (the plug-in cannot be loaded, the child cannot be started).
gantry::Result<HelpResult, std::string> help_isolated(const std::string& plugin_path);

// Finds the last fuel-stop line ("\nRuntime signature: N\n") in `out`.
std::optional<uint64_t> parse_stop_signature(const std::string& out);
// The same for a child's standard output, which may have been cut: its
// kept tail first, then what was kept of its start.
std::optional<uint64_t> stop_signature_of(const ChildResult& child);

}  // namespace zor::host
