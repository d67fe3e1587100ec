// Isolated runs of the fixture plug-in: every way a run can end.
#include "host/src/session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <stdexcept>
#include <thread>

#include "host/tests/fake_resources.h"
#include "host/tests/fixture_plugin.h"
#include "host/tests/test_support.h"

namespace zor::host {
namespace {

using namespace zor::host::fixture;

// The text is passed as the hyperparameters, and the fixture plug-in takes from it how to behave;
// words can be combined, as in "chatty abort". Without a fuel value the plug-in's built-in budget
// applies. The resources are fakes, so these runs need no GPU.
RunRequest request(std::optional<std::string> text, std::optional<int64_t> fuel = std::nullopt,
                   uint32_t rounds = 1) {
  RunRequest r;
  r.plugin_path = ZOR_FIXTURE_PLUGIN;
  r.calls.hyperparameters = std::move(text);
  r.calls.fuel_budget = fuel;
  r.calls.rounds = rounds;
  r.prepare_resources = [](const PhaseSink&) -> gantry::Result<std::unique_ptr<CallResources>, std::string> {
    return std::unique_ptr<CallResources>(std::make_unique<FakeResources>());
  };
  return r;
}

// ASSERT cannot be used in a function that returns a value, so a host failure is recorded here and
// the caller goes on with a default report.
RunReport run_ok(const RunRequest& r) {
  auto report = run_isolated(r);
  EXPECT_TRUE(report.ok()) << report.error();
  return report.ok() ? report.value() : RunReport{};
}

// This is the signature the fixture holds when it is loaded, before a call has changed it.
constexpr uint64_t kStartSignature = 0x0123456789ABCDEFull;

TEST(RunIsolated, CompletedCallsBringBackTheirRecords) {
  RunReport ok = run_ok(request(std::nullopt));
  EXPECT_EQ(ok.outcome, Outcome::kCompleted);
  ASSERT_EQ(ok.rounds.size(), 1u);
  EXPECT_EQ(ok.rounds[0].errors[0], std::nullopt);
  EXPECT_EQ(ok.fuel_budget, 10000);  // the plug-in's built-in value
  EXPECT_EQ(ok.rounds[0].fuel_used(), kFixtureCallCost);
  // One call folds its constant into the signature by XOR, so the expected value is the start
  // value XOR that constant.
  EXPECT_EQ(ok.rounds[0].counters.runtime_signature, kStartSignature ^ kFixtureCallSignature);

  RunReport failed = run_ok(request("error"));
  EXPECT_EQ(failed.outcome, Outcome::kCompleted);
  EXPECT_EQ(failed.rounds[0].errors[0], std::optional<std::string>("fixture error"));
}

TEST(RunIsolated, ABudgetEqualToTheCostCompletesAndOneLessStopsWithTheSignature) {
  RunReport exact = run_ok(request(std::nullopt, kFixtureCallCost));
  EXPECT_EQ(exact.outcome, Outcome::kCompleted);
  // A remainder of exactly 0 is still a completed run. Only going below zero stops it, which the
  // next run does by starting with one unit less.
  EXPECT_EQ(exact.rounds.at(0).counters.fuel_remaining, 0);

  RunReport short_one = run_ok(request(std::nullopt, kFixtureCallCost - 1));
  EXPECT_EQ(short_one.outcome, Outcome::kOutOfFuel);
  EXPECT_EQ(short_one.exit_status, 87);
  EXPECT_EQ(short_one.fuel_budget, kFixtureCallCost - 1);
  // The signature is still the start value, so this stop came before the call folded its constant
  // in.
  EXPECT_EQ(short_one.stop_signature, kStartSignature);
  EXPECT_TRUE(short_one.rounds.empty());
}

TEST(RunIsolated, RoundsBeforeAStopAreKept) {
  // Of the three rounds asked for, the first completes, the second stops and the third never
  // starts, which leaves one record.
  RunReport report = run_ok(request("late87", 10000, 3));
  EXPECT_EQ(report.outcome, Outcome::kOutOfFuel);
  ASSERT_EQ(report.rounds.size(), 1u);
  EXPECT_EQ(report.rounds[0].fuel_used(), kFixtureCallCost);
  // The second round started from the plug-in's own signature again, and
  // its call folded the constant in before stopping.
  EXPECT_EQ(report.stop_signature, kStartSignature ^ kFixtureCallSignature);
}

TEST(RunIsolated, EveryOtherEndingIsAnOutcomeNotAHostFailure) {
  // Exit status 82 has an outcome of its own, while 3 is an ordinary exit. A signal leaves
  // exit_status at 0 and an exit leaves signal at 0, so only one of the two tells how the process
  // ended.
  struct Case {
    const char* mode;
    Outcome outcome;
    int exit_status;
    int signal;
  } cases[] = {
      {"exit82", Outcome::kDeviceMemoryLimitExceeded, 82, 0},
      {"exit3", Outcome::kExited, 3, 0},
      {"abort", Outcome::kKilledBySignal, 0, SIGABRT},
      {"segv", Outcome::kKilledBySignal, 0, SIGSEGV},
      {"throw", Outcome::kExceptionEscaped, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test for __has_feature stands in an #if of its own, because a compiler without it could not
// parse its use even behind defined() in the same condition.
#define ZOR_SANITIZER_CATCHES_CRASHES 1
#endif
#endif
#ifdef ZOR_SANITIZER_CATCHES_CRASHES
    // A sanitizer turns a crash into its report and an exit status.
    if (c.signal == SIGSEGV) continue;
#endif
    RunReport report = run_ok(request(c.mode));
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.exit_status, c.exit_status);
    EXPECT_EQ(report.signal, c.signal);
    EXPECT_TRUE(report.rounds.empty());
    // Only a fuel stop leaves a signature behind, so none may be reported for these endings.
    EXPECT_EQ(report.stop_signature, std::nullopt);
    // The budget is known although no round came back, so it has to reach the host before the run
    // ends.
    EXPECT_EQ(report.fuel_budget, 10000);
  }
}

TEST(RunIsolated, AnExceptionLeavingConcurrentCallsEndsTheRunOnce) {
  RunRequest r = request("throw", std::nullopt, 2);
  // Several calls of the first round can throw at nearly the same time, yet the run may report one
  // ending and must not go on to the second round.
  r.calls.threads = 4;
  RunReport report = run_ok(r);
  EXPECT_EQ(report.outcome, Outcome::kExceptionEscaped);
  EXPECT_TRUE(report.rounds.empty());
}

TEST(RunIsolated, ARunPastItsTimeLimitIsKilledAndKeepsItsEarlierRounds) {
  // Both words apply: "chatty" prints in each call, while "hang2" lets the first round finish and
  // hangs in the second.
  RunRequest r = request("chatty hang2");
  r.calls.rounds = 2;
  r.time_limit = std::chrono::milliseconds(300);
  RunReport report = run_ok(r);
  EXPECT_EQ(report.outcome, Outcome::kTimedOut);
  // Both calls spoke before the second one hung.
  EXPECT_EQ(report.captured_stdout, "fixture says hello\nsecond line\nfixture says hello\nsecond line\n");
  ASSERT_EQ(report.rounds.size(), 1u);

  RunRequest quick = request(std::nullopt);
  // A limit far above the length of a normal run must not change its outcome.
  quick.time_limit = std::chrono::milliseconds(60000);
  EXPECT_EQ(run_ok(quick).outcome, Outcome::kCompleted);
}

TEST(RunIsolated, LinesWrittenBeforeACrashAreKept) {
  RunReport report = run_ok(request("chatty abort"));
  EXPECT_EQ(report.outcome, Outcome::kKilledBySignal);
  // abort does not flush stdio buffers, and output to a pipe is not line-buffered by default. The
  // lines are here only if they left the process before the crash.
  EXPECT_EQ(report.captured_stdout, "fixture says hello\nsecond line\n");
}

TEST(RunIsolated, ThePlugInsOutputIsCapturedSeparately) {
  RunReport report = run_ok(request("chatty"));
  EXPECT_EQ(report.outcome, Outcome::kCompleted);
  EXPECT_EQ(report.captured_stdout, "fixture says hello\nsecond line\n");
  EXPECT_EQ(report.captured_stderr, "fixture complains\n");
}

TEST(RunIsolated, TheReportSaysWhichPhaseARunEndedIn) {
  // A factory that stands still in a phase, and a call that never returns.
  auto stalling_in = [](std::optional<RunPhase> phase) {
    // The phase is captured by value because the returned factory is used after this call has
    // ended, when a reference to the parameter would dangle.
    return [phase](const PhaseSink& enter) -> gantry::Result<std::unique_ptr<CallResources>, std::string> {
      if (phase) enter(*phase, 0);
      // pause returns after a handled signal, so the loop is needed to stand still until the kill.
      // It also means that no result has to be returned.
      for (;;) pause();
    };
  };
  struct Case {
    const char* what;
    std::optional<RunPhase> factory_phase;  // none: the factory returns
    std::optional<std::string> mode;
    RunPhase phase;
    uint32_t round;
  } cases[] = {
      {"preparing", std::nullopt, std::nullopt, RunPhase::kPreparingGpu, 0},
      {"generating", RunPhase::kGenerating, std::nullopt, RunPhase::kGenerating, 0},
      {"calling", std::nullopt, "hang", RunPhase::kCalling, 1},
      {"calling the second round", std::nullopt, "hang2", RunPhase::kCalling, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRequest r = request(c.mode, std::nullopt, 2);
    // A row with neither a factory phase nor a mode stalls before the factory names a phase, so
    // kPreparingGpu has to come from the run itself. Rows with a mode keep the fake resources and
    // hang in the call instead.
    if (c.factory_phase || !c.mode) r.prepare_resources = stalling_in(c.factory_phase);
    r.time_limit = std::chrono::milliseconds(300);
    RunReport report = run_ok(r);
    EXPECT_EQ(report.outcome, Outcome::kTimedOut);
    EXPECT_EQ(report.phase, c.phase);
    EXPECT_EQ(report.phase_round, c.round);
  }
}

TEST(RunIsolated, TextsThatAreNotUtf8ComeBackAsTheExactBytes) {
  RunReport error = run_ok(request("bad_utf8_error"));
  EXPECT_EQ(error.outcome, Outcome::kCompleted);
  ASSERT_EQ(error.rounds.size(), 1u);
  // The bytes are compared as they are, so a replacement character, as the report's JSON shows
  // one, would fail here.
  EXPECT_EQ(error.rounds[0].errors[0], std::optional<std::string>(kFixtureBadErrorText));

  RunReport output = run_ok(request("bad_utf8_output"));
  EXPECT_EQ(output.outcome, Outcome::kCompleted);
  EXPECT_EQ(output.captured_stdout, kFixtureBadStdout);
  EXPECT_EQ(output.captured_stderr, kFixtureBadStderr);

  // A plug-in path that is not UTF-8 reaches the loader and its error as
  // the bytes given.
  const std::string path = "/nonexistent/lib\xff\xfe.so";
  RunRequest missing = request(std::nullopt);
  missing.plugin_path = path;
  auto failed = run_isolated(missing);
  ASSERT_FALSE(failed.ok());
  // The whole message is compared, so the path must come through unchanged on its way to the
  // loader and back in the error.
  EXPECT_EQ(failed.error(), "cannot load plug-in " + path + ": No such file or directory");
}

TEST(RunIsolated, OutputPastTheCapIsCountedAndAFuelStopAfterItStillGivesItsSignature) {
  RunRequest r = request("flood stop87");
  // The fixture writes more than this cap and then stops for lack of fuel, which puts the stop
  // line in the part that is dropped.
  r.output_cap = 65536;
  RunReport report = run_ok(r);
  EXPECT_EQ(report.outcome, Outcome::kOutOfFuel);
  EXPECT_EQ(report.captured_stdout, std::string(65536, 'x'));
  // The fuel-stop line's bytes came after the flood.
  const std::string stop_line = "\nRuntime signature: " + std::to_string(kStartSignature ^ kFixtureCallSignature) + "\n";
  // The flood alone fills the cap. What is dropped is the rest of the flood and the whole stop
  // line with both of its line feeds.
  EXPECT_EQ(report.stdout_dropped, kFixtureFloodBytes - 65536 + stop_line.size());
  // captured_stdout holds nothing but x here, so the signature has to come from the end of the
  // output, which is kept apart from the capped beginning.
  EXPECT_EQ(report.stop_signature, kStartSignature ^ kFixtureCallSignature);
}

TEST(RunIsolated, AProcessThePlugInStartedNeitherDelaysTheReportNorOutlivesTheRun) {
  // The plug-in's child sleeps 30 s holding the run's pipes.
  const auto start = std::chrono::steady_clock::now();
  RunReport report = run_ok(request("fork_sleep"));
  EXPECT_EQ(report.outcome, Outcome::kCompleted);
  // Waiting for the child would take at least as long as it sleeps, so staying below that time
  // shows that the host did not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kFixtureForkSleepSeconds))
      << "the host waited for the plug-in's child";
  const size_t at = report.captured_stdout.find("forked ");
  ASSERT_NE(at, std::string::npos) << report.captured_stdout;
  // The offset of 7 skips "forked ", and stol stops at the first character after the digits.
  const pid_t child = static_cast<pid_t>(std::stol(report.captured_stdout.substr(at + 7)));
  EXPECT_TRUE(testing_support::process_gone(child));
}

// These failures happen before any call, so they come back as an error and not as a report with an
// outcome.
TEST(RunIsolated, HostFailuresAreErrors) {
  RunRequest missing = request(std::nullopt);
  missing.plugin_path = "/nonexistent/libplugin.so";
  auto r1 = run_isolated(missing);
  ASSERT_FALSE(r1.ok());
  EXPECT_NE(r1.error().find("/nonexistent/libplugin.so"), std::string::npos) << r1.error();

  RunRequest no_gpu = request(std::nullopt);
  no_gpu.prepare_resources = [](const PhaseSink&) -> gantry::Result<std::unique_ptr<CallResources>, std::string> {
    return gantry::Err{std::string("no device here")};
  };
  auto r2 = run_isolated(no_gpu);
  ASSERT_FALSE(r2.ok());
  // An error returned by the factory is passed on word for word. The exception in the next case
  // gets a prefix, because its own text does not say what was being done.
  EXPECT_EQ(r2.error(), "no device here");

  RunRequest throwing = request(std::nullopt);
  throwing.prepare_resources = [](const PhaseSink&) -> gantry::Result<std::unique_ptr<CallResources>, std::string> {
    // An exception from the factory is a failure of the host's preparation, unlike one that leaves
    // a plug-in call, which is the outcome kExceptionEscaped.
    throw std::runtime_error("driver table broken");
  };
  auto r3 = run_isolated(throwing);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), "cannot prepare the call resources: driver table broken");
}

TEST(RunIsolatedMany, EachReportIsThatOfItsOwnRequest) {
  // Runs of different endings side by side, two at a time.
  const std::optional<std::string> modes[] = {"error", std::nullopt, "stop87", "chatty", "/nonexistent"};
  // Runs side by side can finish in any order, so the reports are stored by the index of their
  // request.
  std::map<size_t, gantry::Result<RunReport, std::string>> reports;
  auto ran = run_isolated_many(
      std::size(modes), 2,
      [&](size_t i) {
        RunRequest r = request(modes[i]);
        // This run fails while loading, so its mode text never reaches a call. It shows that one
        // host failure stays with its own request and leaves the other reports intact.
        if (i == 4) r.plugin_path = "/nonexistent/libplugin.so";
        return r;
      },
      [&](size_t i, gantry::Result<RunReport, std::string> r) { reports.emplace(i, std::move(r)); });
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_EQ(reports.size(), std::size(modes));
  EXPECT_EQ(reports.at(0).value().rounds.at(0).errors[0], std::optional<std::string>("fixture error"));
  EXPECT_EQ(reports.at(1).value().rounds.at(0).errors[0], std::nullopt);
  EXPECT_EQ(reports.at(2).value().outcome, Outcome::kOutOfFuel);
  EXPECT_EQ(reports.at(3).value().captured_stderr, "fixture complains\n");
  ASSERT_FALSE(reports.at(4).ok());
  EXPECT_NE(reports.at(4).error().find("/nonexistent/libplugin.so"), std::string::npos);
}

TEST(HelpIsolated, PrintsTheHelpTextAndNothingElse) {
  auto r = help_isolated(ZOR_FIXTURE_PLUGIN);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().completed);
  EXPECT_EQ(r.value().captured_stdout, kFixtureHelpText);
  EXPECT_EQ(r.value().captured_stderr, "");
  // A library that cannot be loaded as a plug-in gives an error here too, not an empty help text.
  EXPECT_FALSE(help_isolated(ZOR_FIXTURE_NOT_A_PLUGIN).ok());
}

TEST(StopSignature, OnlyAWholeFuelStopLineCounts) {
  // A stop line needs a line feed on both sides, digits only and a value that fits in 64 bits.
  // 18446744073709551615 is the largest accepted; one more is refused and must not wrap around to
  // 0. The strictness matters because the plug-in's own output arrives in the same text.
  struct Case {
    std::string out;
    std::optional<uint64_t> signature;
  } cases[] = {
      {"\nRuntime signature: 42\n", 42},
      {"noise\nRuntime signature: 18446744073709551615\n", UINT64_MAX},
      {"\nRuntime signature: 1\n\nRuntime signature: 2\n", 2},  // the last line
      {"\nRuntime signature: 42", std::nullopt},               // cut off
      {"\nRuntime signature: 4x2\n", std::nullopt},
      {"\nRuntime signature: \n", std::nullopt},
      {"\nRuntime signature: 18446744073709551616\n", std::nullopt},
      {"Runtime signature: 42\n", std::nullopt},  // no line feed before
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the line feeds, which keeps the trace on one line and makes a missing
    // one visible.
    SCOPED_TRACE(testing::PrintToString(c.out));
    EXPECT_EQ(parse_stop_signature(c.out), c.signature);
  }
}

}  // namespace
}  // namespace zor::host
