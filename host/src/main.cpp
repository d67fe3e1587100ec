// zor: runs a plug-in on the local GPU (or the simulated device) and
// reports its outcome and counters.
//
//   zor run PLUGIN [--fuel N] [--hyperparameters JSON|@FILE] [--json]
//           [--device-memory-limit BYTES] [--module PATH] [--plain-stream]
//           [--repeat N] [--threads N] [--keep-counters] [--timeout SECONDS]
//   zor help PLUGIN
//
// Exit status: 0 when the run was carried out and reported, whatever the
// plug-in's outcome; 1 when the host could not do its part (plug-in not
// loadable, GPU objects not available); 2 for bad arguments.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "host/src/gpu_setup.h"
#include "host/src/hyperparameters.h"
#include "host/src/numbers.h"
#include "host/src/report.h"
#include "host/src/session.h"

namespace {

using namespace zor::host;

constexpr int kReported = 0;
constexpr int kHostFailure = 1;
constexpr int kBadArguments = 2;
// A year: far beyond any run, and far from overflowing the clock.
constexpr uint64_t kMaxTimeoutSeconds = 365ull * 24 * 3600;

// <directory of this executable>/../lib/kernels/vector_search.so
std::string default_module_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/kernels/vector_search.so";
  return (exe.parent_path().parent_path() / "lib" / "kernels" / "vector_search.so").string();
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct RunArguments {
  std::string plugin;
  std::string fuel;
  std::string hyperparameters;
  std::string device_memory_limit;
  std::string module;
  std::string repeat = "1";
  std::string threads = "1";
  std::string timeout;
  bool json = false;
  bool plain_stream = false;
  bool keep_counters = false;
};

int run_command(CLI::App& cmd, const RunArguments& a) {
  RunRequest request;
  request.plugin_path = a.plugin;
  if (cmd.count("--fuel") > 0) {
    auto fuel = parse_decimal("--fuel", a.fuel, kMaxFuel);
    if (!fuel) {
      fmt::print(stderr, "zor: {}\n", fuel.error());
      return kBadArguments;
    }
    request.calls.fuel_budget = static_cast<int64_t>(fuel.value());
  }
  if (cmd.count("--hyperparameters") > 0) {
    auto text = resolve_hyperparameter_argument(a.hyperparameters);
    if (!text) {
      fmt::print(stderr, "zor: {}\n", text.error());
      return kBadArguments;
    }
    request.calls.hyperparameters = std::move(text).value();
  }
  auto repeat = parse_decimal("--repeat", a.repeat, 1000000);
  auto threads = parse_decimal("--threads", a.threads, 1024);
  for (auto* r : {&repeat, &threads}) {
    if (!*r) {
      fmt::print(stderr, "zor: {}\n", r->error());
      return kBadArguments;
    }
    if (r->value() == 0) {
      fmt::print(stderr, "zor: {} must be at least 1\n", r == &repeat ? "--repeat" : "--threads");
      return kBadArguments;
    }
  }
  request.calls.rounds = static_cast<uint32_t>(repeat.value());
  request.calls.threads = static_cast<uint32_t>(threads.value());
  request.calls.reset_counters = !a.keep_counters;
  if (cmd.count("--timeout") > 0) {
    auto seconds = parse_decimal("--timeout", a.timeout, kMaxTimeoutSeconds);
    if (!seconds) {
      fmt::print(stderr, "zor: {}\n", seconds.error());
      return kBadArguments;
    }
    if (seconds.value() == 0) {
      fmt::print(stderr, "zor: --timeout must be at least 1\n");
      return kBadArguments;
    }
    request.time_limit = std::chrono::seconds(seconds.value());
  }

  GpuOptions gpu;
  if (cmd.count("--device-memory-limit") > 0) {
    auto limit = parse_decimal("--device-memory-limit", a.device_memory_limit, UINT64_MAX);
    if (!limit) {
      fmt::print(stderr, "zor: {}\n", limit.error());
      return kBadArguments;
    }
    gpu.device_memory_limit = limit.value();
  }
  gpu.fuel_check_stream = !a.plain_stream;
  gpu.module_path = cmd.count("--module") > 0 ? a.module : default_module_path();
  request.prepare_resources = [gpu] { return prepare_gpu(gpu); };

  auto report = run_isolated(request);
  if (!report) {
    fmt::print(stderr, "zor: {}\n", report.error());
    return kHostFailure;
  }
  if (a.json) {
    write_out(report_to_json(report.value()).dump(2) + "\n");
  } else {
    write_out(report_to_text(report.value()));
  }
  return kReported;
}

int help_command(const std::string& plugin) {
  auto result = help_isolated(plugin);
  if (!result) {
    fmt::print(stderr, "zor: {}\n", result.error());
    return kHostFailure;
  }
  const HelpResult& h = result.value();
  write_out(h.captured_stdout);
  std::fwrite(h.captured_stderr.data(), 1, h.captured_stderr.size(), stderr);
  if (h.completed) return kReported;
  if (h.exited) {
    fmt::print(stderr, "zor: help of {} ended the process with status {}\n", plugin, h.status);
  } else {
    fmt::print(stderr, "zor: help of {} was killed by signal {} ({})\n", plugin, h.status, strsignal(h.status));
  }
  return kHostFailure;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zor: run a metered algorithm plug-in and report its fuel, signature and memory"};
  app.require_subcommand(1);

  RunArguments run;
  CLI::App* run_cmd = app.add_subcommand("run", "Call the plug-in's entry_point and report the outcome");
  run_cmd->add_option("PLUGIN", run.plugin, "Path of the plug-in (.so)")->required()->type_name("PATH");
  // 64-bit numbers are taken as text and converted here: CLI11's own
  // conversion accepts signs and octal.
  run_cmd->add_option("--fuel", run.fuel, "Fuel budget, 0 to 9223372036854775807 (default: the plug-in's own)")
      ->type_name("N");
  run_cmd->add_option("--hyperparameters", run.hyperparameters, "Hyperparameter JSON text, or @FILE to read it")
      ->type_name("JSON|@FILE");
  run_cmd->add_flag("--json", run.json, "Print the report as one JSON object");
  run_cmd->add_option("--device-memory-limit", run.device_memory_limit,
                      "Track device memory and stop the run (status 82) above this many bytes (0: count only)")
      ->type_name("BYTES");
  run_cmd->add_option("--module", run.module, "Kernel module (default: <zor>/../lib/kernels/vector_search.so)")
      ->type_name("PATH");
  run_cmd->add_flag("--plain-stream", run.plain_stream,
                    "Use the driver's default stream instead of a fuel-check stream");
  run_cmd->add_option("--repeat", run.repeat, "Rounds of calls in one process (default 1)")->type_name("N");
  run_cmd->add_option("--threads", run.threads, "Concurrent calls per round, one thread each (default 1)")
      ->type_name("N");
  run_cmd->add_option("--timeout", run.timeout, "Kill the run process after this many seconds (default: no limit)")
      ->type_name("SECONDS");
  run_cmd->add_flag("--keep-counters", run.keep_counters,
                    "Do not clear the memory and GPU counters before each round");

  std::string help_plugin;
  CLI::App* help_cmd = app.add_subcommand("help", "Print the plug-in's help text");
  help_cmd->add_option("PLUGIN", help_plugin, "Path of the plug-in (.so)")->required()->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kBadArguments;
  }
  if (*run_cmd) return run_command(*run_cmd, run);
  return help_command(help_plugin);
}
