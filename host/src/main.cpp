// zor: runs a plug-in on the local GPU (or the simulated device) and
// reports its outcome and counters; generates and scores challenge
// instances; runs batches of instances and summarises them.
//
//   zor run PLUGIN [--track T (--seed HEX64 | --nonce K)] [--fuel N]
//           [--fuel-check | --plain-stream] [--gpu-fuel-budget N]
//           [--device-memory-limit BYTES] [--hyperparameters JSON|@FILE]
//           [--max-hyperparameter-bytes N] [--module PATH]
//           [--save-solution FILE] [--repeat N] [--threads N]
//           [--keep-counters] [--timeout SECONDS] [--device sim|cuda] [--json]
//   zor generate --track T (--seed HEX64 | --nonce K) [--json]
//   zor evaluate --track T (--seed HEX64 | --nonce K) --solution TEXT|@FILE
//           [--baseline] [--timeout SECONDS] [--json]
//   zor batch PLUGIN --track T --nonces A..B [--seed HEX64] [--jobs N]
//           [--shard I/N] [run options]
//   zor summarize FILE... [--json]
//   zor help PLUGIN
//   zor --version
//
// Exit status: 0 when the work was carried out and reported, whatever the
// plug-in's outcome or the score; 1 when the host could not do its part
// (plug-in not loadable, GPU objects not available); 2 for bad arguments.
//
// Paths, file contents and whatever a plug-in writes are bytes: zor passes
// them on as they are, and shows them (shown_text.h) only where it prints
// them — with invalid UTF-8 replaced on standard error and in the readable
// report, losslessly in JSON.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "challenges/src/vector_search/text_forms.h"
#include "host/src/batch_plan.h"
#include "host/src/bounded_read.h"
#include "host/src/device.h"
#include "host/src/gpu_setup.h"
#include "host/src/hyperparameters.h"
#include "host/src/numbers.h"
#include "host/src/report.h"
#include "host/src/scoring.h"
#include "host/src/seeds.h"
#include "host/src/session.h"
#include "host/src/shown_text.h"
#include "host/src/summary.h"
#include "zor_version.h"

namespace {

using namespace zor::host;
using nlohmann::ordered_json;

constexpr int kReported = 0;
constexpr int kHostFailure = 1;
constexpr int kBadArguments = 2;
// A year: far beyond any run, and far from overflowing the clock.
constexpr uint64_t kMaxTimeoutSeconds = 365ull * 24 * 3600;

// The arguments zor was started with, for a restart with another loader
// path (device.h).
char** program_argv = nullptr;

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

void write_json(const nlohmann::ordered_json& value, int indent) { write_out(dump_json(value, indent) + "\n"); }

// "zor: MESSAGE" on standard error, with any bytes from outside in the
// message shown.
void complain(std::string_view message) {
  const std::string line = "zor: " + shown(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// --- Refusing the arguments ---
//
// Every refusal goes through refuse (or accepted, for a checked value):
// the message is printed as "zor: MESSAGE" and zor exits with status 2.

struct BadArguments {
  std::string message;
};

template <class... Args>
[[noreturn]] void refuse(fmt::format_string<Args...> format, Args&&... args) {
  throw BadArguments{fmt::format(format, std::forward<Args>(args)...)};
}

// The value of a check of an argument, or its refusal.
template <class T>
T accepted(gantry::Result<T, std::string> r) {
  if (!r) refuse("{}", r.error());
  return std::move(r).value();
}

bool given(const CLI::App& cmd, const char* option) { return cmd.count(option) > 0; }

// --- Instances: --track, --seed, --nonce, --device ---

struct ChallengeArguments {
  std::string track;
  std::string seed;
  std::string nonce;
  std::string device = "sim";
  std::string module;
};

void add_challenge_options(CLI::App* cmd, ChallengeArguments& a, bool track_required, bool with_nonce) {
  auto* track = cmd->add_option("--track", a.track, "The instance's track, e.g. query_count=10")->type_name("TEXT");
  if (track_required) track->required();
  if (with_nonce) {
    cmd->add_option("--seed", a.seed, "The instance's seed: 64 hexadecimal digits (with --nonce: the base seed, "
                                      "default 32 zero bytes)")
        ->type_name("HEX64");
    cmd->add_option("--nonce", a.nonce,
                    "Derive the seed: BLAKE2b-256 of the base seed followed by K as a little-endian u64")
        ->type_name("K");
  } else {
    cmd->add_option("--seed", a.seed,
                    "Base seed of the nonces: 64 hexadecimal digits (default 32 zero bytes); nonce K's seed is "
                    "BLAKE2b-256 of it followed by K as a little-endian u64")
        ->type_name("HEX64");
  }
  cmd->add_option("--device", a.device,
                  "sim: the simulated device built with zor (default); cuda: the system's NVIDIA driver")
      ->type_name("sim|cuda");
}

// The base seed: --seed, or 32 zero bytes.
SeedBytes base_seed(const CLI::App& cmd, const ChallengeArguments& a) {
  return given(cmd, "--seed") ? accepted(parse_seed_hex("--seed", a.seed)) : SeedBytes{};
}

// The seed of one instance: --seed itself, or the one --nonce derives.
SeedBytes instance_seed(const CLI::App& cmd, const ChallengeArguments& a) {
  if (given(cmd, "--nonce")) {
    uint64_t nonce = accepted(parse_decimal("--nonce", a.nonce, UINT64_MAX));
    return seed_for_nonce(base_seed(cmd, a), nonce);
  }
  if (given(cmd, "--seed")) return base_seed(cmd, a);
  refuse("--track needs the instance's seed: give --seed HEX64 or --nonce K");
}

zor::vector_search::Track parse_track_argument(const std::string& text) {
  auto track = zor::vector_search::parse_track(text);
  if (!track) refuse("invalid value \"{}\" for --track: {}", text, track.error().message);
  if (track.value().query_count > zor::vector_search::kMaxQueryCount) {
    refuse("invalid value \"{}\" for --track: query_count {} is above the largest, {}", text,
           track.value().query_count, zor::vector_search::kMaxQueryCount);
  }
  return track.value();
}

// Checks --device and restarts zor when the loader path does not fit it
// (device.h); returns only when it fits.
void prepare_device(const std::string& text) {
  Device device = accepted(parse_device(text));
  auto ready = prepare_device_loader_path(device, program_argv);
  if (!ready) {
    complain(ready.error());
    std::exit(kHostFailure);
  }
}

Device device_of(const ChallengeArguments& a) { return accepted(parse_device(a.device)); }

// --- zor run and zor batch ---

struct RunArguments {
  std::string plugin;
  std::string fuel;
  std::string hyperparameters;
  std::string max_hyperparameter_bytes;
  std::string device_memory_limit;
  std::string gpu_fuel_budget;
  std::string repeat = "1";
  std::string threads = "1";
  std::string timeout;
  std::string save_solution;
  bool json = false;
  bool plain_stream = false;
  bool fuel_check = false;
  bool keep_counters = false;
  ChallengeArguments challenge;
};

void add_run_options(CLI::App* cmd, RunArguments& a) {
  cmd->add_option("PLUGIN", a.plugin, "Path of the plug-in (.so)")->required()->type_name("PATH");
  // 64-bit numbers are taken as text and converted here: CLI11's own
  // conversion accepts signs and octal.
  cmd->add_option("--fuel", a.fuel,
                  "Fuel budget, 0 to 9223372036854775807, or builtin for the plug-in's own value (default: " +
                      std::to_string(kDefaultFuelBudget) + ")")
      ->type_name("N");
  cmd->add_option("--hyperparameters", a.hyperparameters,
                  "Hyperparameter JSON text, or @FILE to read it (any file: a FIFO or device is read within "
                  "--timeout)")
      ->type_name("JSON|@FILE");
  cmd->add_option("--max-hyperparameter-bytes", a.max_hyperparameter_bytes,
                  fmt::format("Refuse hyperparameter text longer than this (default {}, 256 MiB)",
                              kDefaultMaxHyperparameterBytes))
      ->type_name("N");
  cmd->add_option("--device-memory-limit", a.device_memory_limit,
                  "Track device memory and stop the run (status 82) above this many bytes (0: count only); "
                  "the instance's buffers count too")
      ->type_name("BYTES");
  cmd->add_option("--module", a.challenge.module,
                  "Kernel module (default: the plug-in's own, <plug-in>.kernels.so (sim) or .kernels.ptx (cuda) "
                  "beside it, else <zor>/../lib/kernels/vector_search.so or .ptx)")
      ->type_name("PATH");
  cmd->add_flag("--fuel-check", a.fuel_check,
                "Calls get a fuel-check stream: every kernel launch runs the metered-launch protocol "
                "(the default without --track)");
  cmd->add_flag("--plain-stream", a.plain_stream,
                "Calls get the driver's default stream, without the protocol (the default with --track)");
  cmd->add_option("--gpu-fuel-budget", a.gpu_fuel_budget,
                  "Store N in the module's gpu_fuel_budget before each round, so that finalize_kernel stops "
                  "launches past it (implies --fuel-check)")
      ->type_name("N");
  cmd->add_option("--repeat", a.repeat, "Rounds of calls in one process (default 1)")->type_name("N");
  cmd->add_option("--threads", a.threads, "Concurrent calls per round, one thread each (default 1)")
      ->type_name("N");
  cmd->add_option("--timeout", a.timeout,
                  "Kill the run process, with any process it started, after this many seconds; reading "
                  "--hyperparameters @FILE gets as long (default: no limit)")
      ->type_name("SECONDS");
  cmd->add_flag("--keep-counters", a.keep_counters,
                "Do not clear the memory and GPU counters nor restore the signature before each round");
}

// The parts of a run request that are the same for every instance.
struct RunPlan {
  RunRequest request;  // prepare_resources still unset
  GpuOptions gpu;      // instance still unset
};

// --timeout SECONDS, or none.
std::optional<std::chrono::milliseconds> timeout_of(const CLI::App& cmd, const std::string& text) {
  if (!given(cmd, "--timeout")) return std::nullopt;
  const uint64_t seconds = accepted(parse_decimal("--timeout", text, kMaxTimeoutSeconds));
  if (seconds == 0) refuse("--timeout must be at least 1");
  return std::chrono::seconds(seconds);
}

RunPlan plan_run(const CLI::App& cmd, const RunArguments& a) {
  RunPlan plan;
  RunRequest& request = plan.request;
  request.plugin_path = a.plugin;
  // Without --fuel a run gets zor's default, which lets a real algorithm
  // finish a small instance; "builtin" keeps the plug-in's own value.
  if (!given(cmd, "--fuel")) {
    request.calls.fuel_budget = static_cast<int64_t>(kDefaultFuelBudget);
  } else if (a.fuel != "builtin") {
    request.calls.fuel_budget = static_cast<int64_t>(accepted(parse_decimal("--fuel", a.fuel, kMaxFuel)));
  }
  const uint64_t repeat = accepted(parse_decimal("--repeat", a.repeat, 1000000));
  const uint64_t threads = accepted(parse_decimal("--threads", a.threads, 1024));
  if (repeat == 0) refuse("--repeat must be at least 1");
  if (threads == 0) refuse("--threads must be at least 1");
  request.calls.rounds = static_cast<uint32_t>(repeat);
  request.calls.threads = static_cast<uint32_t>(threads);
  request.calls.reset_counters = !a.keep_counters;
  request.time_limit = timeout_of(cmd, a.timeout);
  ReadLimits hyperparameter_limits{kDefaultMaxHyperparameterBytes, request.time_limit};
  if (given(cmd, "--max-hyperparameter-bytes")) {
    hyperparameter_limits.max_bytes =
        accepted(parse_decimal("--max-hyperparameter-bytes", a.max_hyperparameter_bytes, UINT64_MAX));
  }
  if (given(cmd, "--hyperparameters")) {
    request.calls.hyperparameters = accepted(resolve_hyperparameter_argument(a.hyperparameters, hyperparameter_limits));
  }

  GpuOptions& gpu = plan.gpu;
  if (given(cmd, "--device-memory-limit")) {
    gpu.device_memory_limit = accepted(parse_decimal("--device-memory-limit", a.device_memory_limit, UINT64_MAX));
  }
  if (given(cmd, "--gpu-fuel-budget")) {
    gpu.gpu_fuel_budget = accepted(parse_decimal("--gpu-fuel-budget", a.gpu_fuel_budget, UINT64_MAX));
  }
  if (a.fuel_check && a.plain_stream) refuse("--fuel-check and --plain-stream exclude each other");
  if (gpu.gpu_fuel_budget && a.plain_stream) {
    refuse("--gpu-fuel-budget needs the fuel-check stream, which --plain-stream turns off");
  }
  // A challenge run's calls are timed, and the protocol's extra launch and
  // copies after every kernel would be part of that time: it is asked for.
  const bool with_track = given(cmd, "--track");
  gpu.fuel_check_stream = a.fuel_check || gpu.gpu_fuel_budget.has_value() || (!with_track && !a.plain_stream);
  const Device device = device_of(a.challenge);
  gpu.module_path = choose_module_path(
      device, a.plugin, given(cmd, "--module") ? std::optional<std::string>(a.challenge.module) : std::nullopt,
      default_module_path());
  return plan;
}

void attach_resources(RunRequest& request, const GpuOptions& gpu) {
  request.prepare_resources = [gpu](const PhaseSink& enter) { return prepare_gpu(gpu, enter); };
}

int run_command(CLI::App& cmd, const RunArguments& a) {
  RunPlan plan = plan_run(cmd, a);
  if (given(cmd, "--track")) {
    plan.gpu.instance = InstanceSpec{instance_seed(cmd, a.challenge), parse_track_argument(a.challenge.track)};
  } else if (given(cmd, "--seed") || given(cmd, "--nonce")) {
    refuse("--seed and --nonce choose the instance of --track, which is missing");
  }
  if (given(cmd, "--save-solution")) {
    if (!plan.gpu.instance) refuse("--save-solution needs --track: only a challenge run scores solutions");
    plan.gpu.keep_solution_text = true;
  }
  prepare_device(a.challenge.device);
  attach_resources(plan.request, plan.gpu);

  auto report = run_isolated(plan.request);
  if (!report) {
    complain(report.error());
    return kHostFailure;
  }
  if (a.json) {
    write_json(report_to_json(report.value()), 2);
  } else {
    write_out(report_to_text(report.value()));
  }
  if (given(cmd, "--save-solution")) {
    if (!report.value().solution_text) {
      complain(fmt::format("no solution was saved, so {} was not written", a.save_solution));
    } else {
      std::ofstream out(a.save_solution, std::ios::binary | std::ios::trunc);
      out << *report.value().solution_text << "\n";
      out.close();
      if (!out) {
        complain(fmt::format("cannot write the solution to {}: {}", a.save_solution, std::strerror(errno)));
        return kHostFailure;
      }
    }
  }
  return kReported;
}

struct BatchArguments {
  RunArguments run;
  std::string nonces;
  std::string jobs = "1";
  std::string shard = "0/1";
};

// "[=======>      ] 12/40" on standard error, redrawn in place.
class ProgressBar {
 public:
  explicit ProgressBar(uint64_t total) : total_(total), shown_(::isatty(STDERR_FILENO) == 1) { draw(); }
  ~ProgressBar() { clear(); }
  // Takes the bar off its line, so that a line written to a terminal's
  // standard output does not run into it; step() draws it again.
  void clear() const {
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }
  void step() {
    ++done_;
    draw();
  }

 private:
  void draw() const {
    if (!shown_) return;
    constexpr uint64_t kWidth = 30;
    const uint64_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    std::string bar(filled, '=');
    if (filled < kWidth) bar += '>' + std::string(kWidth - filled - 1, ' ');
    fmt::print(stderr, "\r[{}] {}/{} runs", bar, done_, total_);
    std::fflush(stderr);
  }
  uint64_t total_;
  uint64_t done_ = 0;
  bool shown_;
};

int batch_command(CLI::App& cmd, const BatchArguments& b) {
  const RunArguments& a = b.run;
  RunPlan plan = plan_run(cmd, a);
  const auto track = parse_track_argument(a.challenge.track);
  const SeedBytes base = base_seed(cmd, a.challenge);
  const NonceRange range = accepted(parse_nonce_range(b.nonces));
  const Shard shard = accepted(parse_shard(b.shard));
  const uint64_t jobs = accepted(parse_decimal("--jobs", b.jobs, kMaxJobs));
  if (jobs == 0) refuse("--jobs must be at least 1");
  prepare_device(a.challenge.device);

  const ShardNonces nonces(range, shard);
  std::vector<nlohmann::json> runs;
  bool host_failures = false;
  ProgressBar progress(nonces.size());
  auto request = [&](size_t i) {
    RunRequest r = plan.request;
    GpuOptions gpu = plan.gpu;
    gpu.instance = InstanceSpec{seed_for_nonce(base, nonces.at(i)), track};
    attach_resources(r, gpu);
    return r;
  };
  auto ran = run_isolated_many(nonces.size(), jobs, request, [&](size_t i, gantry::Result<RunReport, std::string> r) {
    ordered_json line = {{"nonce", nonces.at(i)}};
    if (r) {
      const ordered_json report = report_to_json(r.value());
      for (const auto& [key, value] : report.items()) line[key] = value;
    } else {
      host_failures = true;
      line["outcome"] = "host_failure";
      line["outcome_text"] = "host failure";
      // The message names the plug-in, whose path is bytes.
      line["error"] = r.error();
      line = with_exact_bytes(line);
    }
    runs.push_back(summary_fields(nlohmann::json(line)));
    progress.clear();
    write_json(line, -1);
    progress.step();
  });
  progress.clear();
  write_json(summary_line(summarize_runs(runs)), -1);
  if (!ran) {
    complain(ran.error());
    return kHostFailure;
  }
  return host_failures ? kHostFailure : kReported;
}

// --- zor generate, zor evaluate, zor summarize ---

GpuOptions instance_gpu_options(const CLI::App& cmd, const ChallengeArguments& a) {
  GpuOptions gpu;
  gpu.fuel_check_stream = false;
  gpu.instance = InstanceSpec{instance_seed(cmd, a), parse_track_argument(a.track)};
  gpu.module_path = choose_module_path(device_of(a), "",
                                       given(cmd, "--module") ? std::optional<std::string>(a.module) : std::nullopt,
                                       default_module_path());
  return gpu;
}

int generate_command(CLI::App& cmd, const ChallengeArguments& a, bool json) {
  GpuOptions gpu = instance_gpu_options(cmd, a);
  prepare_device(a.device);
  auto described = generate_isolated(gpu);
  if (!described) {
    complain(described.error());
    return kHostFailure;
  }
  if (json) {
    write_json(described.value(), 2);
  } else {
    std::string text;
    for (const auto& [key, value] : described.value().items()) {
      text += fmt::format("{:<17}{}\n", key + ":", value.is_string() ? value.get<std::string>() : value.dump());
    }
    write_out(text);
  }
  return kReported;
}

// The largest @FILE of --solution: the longest text a solution can have,
// and the line ending zor run --save-solution writes after it (or "\r\n").
constexpr uint64_t kMaxSolutionFileBytes = zor::vector_search::kMaxSolutionTextBytes + 2;

// --solution's text: the text itself, or @FILE's contents (read within
// --timeout) without the line ending.
std::string solution_argument(const std::string& argument, std::optional<std::chrono::milliseconds> time_limit) {
  if (argument.empty() || argument[0] != '@') return argument;
  const std::string path = argument.substr(1);
  auto text = read_bounded(path, ReadLimits{kMaxSolutionFileBytes, time_limit});
  if (!text) {
    const ReadError& e = text.error();
    const std::string why = e.failure == ReadFailure::kTooLarge
                                ? fmt::format("{}: the longest solution text ({} bytes) and a line ending", e.reason,
                                              zor::vector_search::kMaxSolutionTextBytes)
                            : e.failure == ReadFailure::kTimedOut ? e.reason + " (--timeout)"
                                                                  : e.reason;
    refuse("cannot read the solution from {}: {}", path, why);
  }
  std::string s = std::move(text).value();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

int evaluate_command(CLI::App& cmd, const ChallengeArguments& a, const std::string& solution_text,
                     const std::string& timeout, bool baseline, bool json) {
  GpuOptions gpu = instance_gpu_options(cmd, a);
  const std::optional<std::chrono::milliseconds> time_limit = timeout_of(cmd, timeout);
  const std::string text = solution_argument(solution_text, time_limit);
  auto solution = zor::vector_search::parse_solution(text);
  if (!solution) refuse("invalid value for --solution: {}", solution.error().message);
  prepare_device(a.device);
  auto result = evaluate_isolated(gpu, solution.value(), baseline, time_limit);
  if (!result) {
    complain(result.error());
    return kHostFailure;
  }
  const EvaluationResult& r = result.value();
  if (json) {
    write_json(evaluation_to_json(r, baseline), 2);
    return kReported;
  }
  std::string out;
  auto line = [&](std::string_view label, const std::string& value) {
    out += fmt::format("{:<27}{}\n", fmt::format("{}:", label), value);
  };
  line("instance", instance_line(r.instance));
  if (r.average_distance) line("average_distance", fmt::format("{}", *r.average_distance));
  if (r.error) line("evaluation error", *r.error);
  if (baseline) {
    line("baseline_average_distance",
         r.baseline_average_distance ? fmt::format("{}", *r.baseline_average_distance) : "none");
    line("recall_at_1", r.recall_at_1 ? fmt::format("{}", *r.recall_at_1) : "none");
  }
  write_out(out);
  return kReported;
}

int summarize_command(const std::vector<std::string>& files, bool json) {
  std::vector<RunLine> lines;
  for (const std::string& name : files) {
    gantry::Result<void, std::string> read;
    if (name == "-") {
      read = read_run_lines(std::cin, "standard input", lines);
    } else {
      std::ifstream in(name);
      if (!in) refuse("cannot read {}: {}", name, std::strerror(errno));
      read = read_run_lines(in, name, lines);
    }
    if (!read) refuse("{}", read.error());
  }
  if (auto distinct = check_distinct_nonces(lines); !distinct) refuse("{}", distinct.error());
  std::vector<nlohmann::json> runs;
  runs.reserve(lines.size());
  for (RunLine& l : lines) runs.push_back(summary_fields(l.run));
  ordered_json summary = summarize_runs(runs);
  if (json) {
    write_json(summary_line(summary), -1);
  } else {
    write_out(summary_to_text(summary));
  }
  return kReported;
}

int help_command(const std::string& plugin) {
  auto result = help_isolated(plugin);
  if (!result) {
    complain(result.error());
    return kHostFailure;
  }
  const HelpResult& h = result.value();
  // The help text is the plug-in's own output: its bytes, as they are.
  write_out(h.captured_stdout);
  std::fwrite(h.captured_stderr.data(), 1, h.captured_stderr.size(), stderr);
  if (h.stdout_dropped > 0 || h.stderr_dropped > 0) {
    complain(fmt::format("the help of {} wrote more than {} bytes to standard output or error; {} and {} more "
                         "bytes were dropped",
                         plugin, kDefaultOutputCap, h.stdout_dropped, h.stderr_dropped));
  }
  if (h.completed) return kReported;
  if (h.exited) {
    complain(fmt::format("help of {} ended the process with status {}", plugin, h.status));
  } else {
    complain(fmt::format("help of {} was killed by signal {} ({})", plugin, h.status, strsignal(h.status)));
  }
  return kHostFailure;
}

std::string version_text() {
  return fmt::format("zor {}\nplatform record of this build (records/{}.txt as committed when it was built):\n{}",
                     kZorVersion, kZorPlatform, kZorPlatformRecord);
}

// The subcommands' names, "run, generate, ...".
std::string subcommand_list(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// The first argument names the subcommand (the only options before it are
// --help and --version): one that is no subcommand is named, with the list.
void check_subcommand(const CLI::App& app, int argc, char** argv) {
  if (argc < 2) refuse("a subcommand is required: {}", subcommand_list(app));
  const std::string_view first = argv[1];
  if (first.empty() || first.front() == '-') return;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == first) return;
  }
  refuse("unknown subcommand '{}'; the subcommands are {}", first, subcommand_list(app));
}

}  // namespace

int main(int argc, char** argv) {
  program_argv = argv;
  take_restart_marker();
  CLI::App app{"zor: run a metered algorithm plug-in and report its fuel, signature and memory"};
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text(), "Print zor's version and this build's platform record");

  RunArguments run;
  CLI::App* run_cmd = app.add_subcommand("run", "Call the plug-in's entry_point and report the outcome");
  add_run_options(run_cmd, run);
  add_challenge_options(run_cmd, run.challenge, /*track_required=*/false, /*with_nonce=*/true);
  run_cmd->add_option("--save-solution", run.save_solution,
                      "Write the scored solution's text form to FILE (for zor evaluate --solution @FILE)")
      ->type_name("FILE");
  run_cmd->add_flag("--json", run.json, "Print the report as one JSON object");

  ChallengeArguments generate;
  bool generate_json = false;
  CLI::App* generate_cmd =
      app.add_subcommand("generate", "Generate an instance and print its sizes, cluster count, draw and content hash");
  add_challenge_options(generate_cmd, generate, /*track_required=*/true, /*with_nonce=*/true);
  generate_cmd->add_option("--module", generate.module, "Kernel module (default: <zor>/../lib/kernels/vector_search.so, or .ptx with --device cuda)")
      ->type_name("PATH");
  generate_cmd->add_flag("--json", generate_json, "Print one JSON object");

  ChallengeArguments evaluate;
  std::string evaluate_solution;
  bool evaluate_baseline = false;
  bool evaluate_json = false;
  CLI::App* evaluate_cmd = app.add_subcommand("evaluate", "Score a solution of an instance (its average distance)");
  add_challenge_options(evaluate_cmd, evaluate, /*track_required=*/true, /*with_nonce=*/true);
  evaluate_cmd->add_option("--solution", evaluate_solution, "The solution's text form, or @FILE to read it")
      ->required()
      ->type_name("TEXT|@FILE");
  evaluate_cmd->add_flag("--baseline", evaluate_baseline,
                         "Also compute the exact nearest-neighbour average distance on the CPU, and recall@1");
  evaluate_cmd->add_option("--module", evaluate.module, "Kernel module (default: <zor>/../lib/kernels/vector_search.so, or .ptx with --device cuda)")
      ->type_name("PATH");
  std::string evaluate_timeout;
  evaluate_cmd->add_option("--timeout", evaluate_timeout,
                           "Give up after this many seconds, both reading --solution @FILE and evaluating "
                           "(default: no limit)")
      ->type_name("SECONDS");
  evaluate_cmd->add_flag("--json", evaluate_json, "Print one JSON object");

  BatchArguments batch;
  CLI::App* batch_cmd = app.add_subcommand(
      "batch", "Run the plug-in on many instances, one process each; print one JSON line per run and a summary");
  add_run_options(batch_cmd, batch.run);
  add_challenge_options(batch_cmd, batch.run.challenge, /*track_required=*/true, /*with_nonce=*/false);
  batch_cmd->add_option("--nonces", batch.nonces, "The instances' nonces, both ends included, e.g. 0..99")
      ->required()
      ->type_name("A..B");
  batch_cmd->add_option("--jobs", batch.jobs, "Runs at once (default 1)")->type_name("N");
  batch_cmd->add_option("--shard", batch.shard, "Run only the nonces k with (k - A) mod N = I (default 0/1)")
      ->type_name("I/N");

  std::vector<std::string> summarize_files;
  bool summarize_json = false;
  CLI::App* summarize_cmd =
      app.add_subcommand("summarize", "Merge the JSON lines of zor batch outputs (shards) into one summary");
  summarize_cmd->add_option("FILE", summarize_files, "zor batch outputs (- for standard input)")
      ->required()
      ->type_name("FILE");
  summarize_cmd->add_flag("--json", summarize_json, "Print the summary line zor batch prints");

  std::string help_plugin;
  CLI::App* help_cmd = app.add_subcommand("help", "Print the plug-in's help text");
  help_cmd->add_option("PLUGIN", help_plugin, "Path of the plug-in (.so)")->required()->type_name("PATH");

  try {
    check_subcommand(app, argc, argv);
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
      return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
      return app.exit(e);
    } catch (const CLI::ParseError& e) {
      refuse("{}\nRun with --help for more information.", e.what());
    }
    if (*run_cmd) return run_command(*run_cmd, run);
    if (*generate_cmd) return generate_command(*generate_cmd, generate, generate_json);
    if (*evaluate_cmd) {
      return evaluate_command(*evaluate_cmd, evaluate, evaluate_solution, evaluate_timeout, evaluate_baseline,
                              evaluate_json);
    }
    if (*batch_cmd) return batch_command(*batch_cmd, batch);
    if (*summarize_cmd) return summarize_command(summarize_files, summarize_json);
  } catch (const BadArguments& bad) {
    complain(bad.message);
    return kBadArguments;
  }
  return help_command(help_plugin);
}
