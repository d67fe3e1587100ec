// The zor command as a user runs it: arguments, exit statuses, reports.
// Runs with the simulated device on the loader path; tests that need the
// device, the kernel module or the real plug-in say so and skip when those
// have not been built.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/tests/cli_helpers.h"
#include "host/tests/fixture_plugin.h"
#include "host/tests/test_support.h"

namespace zor::host {
namespace {

using nlohmann::json;
using namespace zor::host::cli;
using testing_support::ScratchDir;

// --- Arguments and host failures (no GPU needed) ---

TEST(ZorArguments, BadFuelValuesAreRefusedWithStatus2AndAMessage) {
  // Each value breaks the plain decimal form or the range. 9223372036854775808 is one above the
  // largest signed 64-bit number, and 18446744073709551615 would turn into -1 if it were read as
  // unsigned and then cast. The signs, the leading blank, the trailing letter and the empty text
  // are forms a lenient number parser lets through.
  const char* values[] = {"-1", "+1", "9223372036854775808", "18446744073709551615", "12x", "", "0x10", " 1", "1.5"};
  for (const char* v : values) {
    SCOPED_TRACE(std::string("--fuel \"") + v + "\"");
    Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--fuel", v});
    EXPECT_EQ(c.status, 2) << describe(c);
    // The value is expected back between quotes, so that an empty one or one with a leading blank
    // can still be seen: for the empty text the piece is: invalid value "" for --fuel.
    EXPECT_NE(c.err.find(std::string("invalid value \"") + v + "\" for --fuel"), std::string::npos) << describe(c);
    EXPECT_EQ(c.out, "");
  }
}

// These cases use plain TEST, without the fixture that looks for the simulated device and the
// kernel module. A refusal therefore has to come before the GPU is prepared; a failure at that
// later step would give status 1 instead of 2.
TEST(ZorArguments, OtherBadArgumentsAreRefusedWithStatus2) {
  // The message is a piece that must occur in standard error, so several cases name just the
  // option and leave the wording free. The byte 0xff is not valid UTF-8 and must be printed as
  // U+FFFD, whose three bytes are ef bf bd. In the last case "save" is 4 bytes long against a cap
  // of 3, one byte too many.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "@/nonexistent/h.json"},
       "cannot read hyperparameters from /nonexistent/h.json"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--repeat", "0"}, "--repeat must be at least 1"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--timeout", "0"}, "--timeout must be at least 1"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--timeout", "99999999999"}, "for --timeout"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--threads", "-2"}, "for --threads"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--device-memory-limit", "1e9"}, "for --device-memory-limit"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--no-such-option"}, "no-such-option"},
      {{"run"}, "PLUGIN"},
      {{}, "zor: a subcommand is required: run, generate, evaluate, batch, summarize, help"},
      {{"foo"}, "zor: unknown subcommand 'foo'; the subcommands are run, generate, evaluate, batch, summarize, help\n"},
      {{"\xff"}, "zor: unknown subcommand '\xef\xbf\xbd'"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--max-hyperparameter-bytes", "-1"}, "for --max-hyperparameter-bytes"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--max-hyperparameter-bytes", "3", "--hyperparameters", "save"},
       "the hyperparameter text holds 4 bytes, more than 3 (--max-hyperparameter-bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Command r = zor(c.args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
  }
}

TEST(ZorArguments, VersionNamesTheVersionAndCarriesTheBuildsPlatformRecord) {
  Command c = zor({"--version"});
  EXPECT_EQ(c.status, 0) << describe(c);
  // Searching backwards from position 0 can match at position 0 alone, so this is a test that the
  // output starts with "zor ".
  EXPECT_EQ(c.out.rfind("zor ", 0), 0u) << describe(c);
#if defined(__x86_64__)
  const char* processor = "x86_64";
#elif defined(__aarch64__)
  const char* processor = "aarch64";
#else
  const char* processor = "";
#endif
  // On x86_64 the piece looked for is "(records/x86_64.txt". The processor is chosen when the test
  // is compiled, so it must be the one zor was built for.
  EXPECT_NE(c.out.find(std::string("(records/") + processor + ".txt"), std::string::npos) << describe(c);
  // The record's own lines, as committed.
  EXPECT_NE(c.out.find("\nsable_probe.fuel_used "), std::string::npos) << describe(c);
  // The newline in front and the blank behind pin the name down as the whole first word of a line.
  // The figure that follows is left open, so a new measurement in the record does not break the
  // test.
  EXPECT_NE(c.out.find("\ngpu.live.device_memory_used "), std::string::npos) << describe(c);
}

TEST(ZorArguments, HelpStatesTheHyperparameterCapAndItsDefault) {
  Command c = zor({"run", "--help"});
  EXPECT_EQ(c.status, 0) << describe(c);
  EXPECT_NE(c.out.find("--max-hyperparameter-bytes"), std::string::npos) << describe(c);
  // 268435456 is 256 times 1024 times 1024. The test that reads /dev/zero expects the same figure
  // in its message, so a new default has to be changed in both places.
  EXPECT_NE(c.out.find("default 268435456"), std::string::npos) << describe(c);
}

TEST(ZorHostFailures, UnloadablePlugInsAreHostFailuresWithStatus1) {
  ScratchDir dir;
  const std::string text_file = dir.write("text.so", "not a library\n");
  // Status 1 separates these from the refused arguments, which end with 2: the command line is
  // well formed, but the file it names cannot serve. Both run and help have to load the plug-in,
  // so both fail in this way. For the text file the loader's own reason is left out of the
  // expected message, which ends after the colon.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", "/nonexistent/libp.so"}, "cannot load plug-in /nonexistent/libp.so: No such file or directory"},
      {{"run", text_file}, "cannot load plug-in " + text_file + ": "},
      {{"run", ZOR_FIXTURE_NOT_A_PLUGIN}, "is not a zor plug-in: it does not define entry_point"},
      {{"help", ZOR_FIXTURE_MISSING_COUNTER}, "it does not define __gantry_device_memory_used"},
      {{"help", "/nonexistent/libp.so"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Command r = zor(c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ZorHelp, PrintsThePlugInsHelpTextAlone) {
  Command c = zor({"help", ZOR_FIXTURE_PLUGIN});
  EXPECT_EQ(c.status, 0) << describe(c);
  // Equality, not a search: a heading, a log line or an extra newline around the plug-in's text
  // would fail here.
  EXPECT_EQ(c.out, fixture::kFixtureHelpText);
  EXPECT_EQ(c.err, "");
}

// --- Runs on the simulated device ---

class ZorRun : public ::testing::Test {
 protected:
  // A skip inside SetUp keeps the test body from running, so the tests built on this class can
  // take the device and the module for granted. Either file name of the device library is enough.
  // GTEST_SKIP returns at once, so the module is looked at only after the device was found.
  void SetUp() override {
    if (!exists(ZOR_SIMDEVICE_DIR "/libcuda.so.1") && !exists(ZOR_SIMDEVICE_DIR "/libcuda.so")) {
      GTEST_SKIP() << "the simulated device is not built in " ZOR_SIMDEVICE_DIR;
    }
    if (!exists(ZOR_KERNEL_MODULE)) GTEST_SKIP() << "the kernel module is not built: " ZOR_KERNEL_MODULE;
  }
};

// How the plug-in's run ends does not change zor's own status: run_json expects 0 even for an
// abort or a timeout, and the ending shows in the outcome field. An error returned by the plug-in
// still counts as completed. A fixture call costs 100, so a budget of 99 is one short and gives
// out_of_fuel.
TEST_F(ZorRun, FixtureOutcomesAreReportedWithStatus0) {
  struct Case {
    std::vector<std::string> extra;
    std::string outcome;
  } cases[] = {
      {{}, "completed"},
      {{"--hyperparameters", "error"}, "completed"},
      {{"--fuel", "99"}, "out_of_fuel"},
      {{"--hyperparameters", "exit82"}, "device_memory_limit_exceeded"},
      {{"--hyperparameters", "abort"}, "killed_by_signal"},
      {{"--hyperparameters", "exit3"}, "exited"},
      {{"--hyperparameters", "throw"}, "exception_escaped"},
      {{"--hyperparameters", "hang", "--timeout", "1"}, "timed_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    // The plug-in comes first because run_json puts "run" in front of the list and "--json" behind
    // it.
    std::vector<std::string> args = {ZOR_FIXTURE_PLUGIN};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    json j = run_json(args);
    EXPECT_EQ(j["outcome"], c.outcome) << j.dump(2);
  }
}

TEST_F(ZorRun, HumanReportOfAFixtureRun) {
  Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--fuel", "1000", "--hyperparameters", "error"});
  ASSERT_EQ(c.status, 0) << describe(c);
  for (const char* line : {"outcome:        completed with an error\n", "error:          fixture error\n",
                           "fuel budget:    1000\n", "fuel used:      100\n", "fuel remaining: 900\n",
                           "memory:         current 40, peak 0, total 40\n",
                           "gpu:            fuel used 5, signature 4660, host memory 0, device memory 1000\n"}) {
    // The expected lines carry their newline, so a figure must match to its last digit: "fuel
    // used:      100" would otherwise also be found in front of 1000. The figures belong together,
    // as a budget of 1000 less 100 used leaves 900.
    EXPECT_NE(c.out.find(line), std::string::npos) << "missing " << line << describe(c);
  }
}

TEST_F(ZorRun, FuelIsReadAsDecimalEvenWithLeadingZeros) {
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--fuel", "0100"});
  // Read as octal, 0100 would be 64, less than the 100 a call costs, and the run would stop for
  // want of fuel. Read as decimal it is exactly enough, and 0 remains.
  EXPECT_EQ(j["fuel_budget"], 100) << j.dump(2);
  EXPECT_EQ(j["fuel_remaining"], 0) << j.dump(2);
  // The largest budget that is accepted; one more is among the values refused in the first test.
  json top = run_json({ZOR_FIXTURE_PLUGIN, "--fuel", "9223372036854775807"});
  EXPECT_EQ(top["fuel_budget"], INT64_MAX) << top.dump(2);
  EXPECT_EQ(top["fuel_used"], fixture::kFixtureCallCost) << top.dump(2);
}

TEST_F(ZorRun, HyperparametersFromAFileReachThePlugIn) {
  ScratchDir dir;
  const std::string path = dir.write("hyper.txt", "error");
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "@" + path});
  // The fixture gives this error for the word "error", which stands in the file. The text must
  // therefore have been read from the file; the "@" and the path were not passed on as they are.
  EXPECT_EQ(j["error"], "fixture error") << j.dump(2);
}

TEST_F(ZorRun, HyperparameterFilesThatNeverEndAreRefusedWithinTheCapAndTheTimeout) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  // Opening a FIFO for reading blocks until some process opens it for writing, and nothing here
  // does. A size cap cannot end such a wait, since no byte ever arrives.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      // The default cap, 256 MiB, ends a read of /dev/zero.
      {{"--hyperparameters", "@/dev/zero"},
       "zor: cannot read hyperparameters from /dev/zero: it holds more than 268435456 bytes "
       "(--max-hyperparameter-bytes)\n"},
      {{"--hyperparameters", "@/dev/zero", "--max-hyperparameter-bytes", "1000"},
       "zor: cannot read hyperparameters from /dev/zero: it holds more than 1000 bytes (--max-hyperparameter-bytes)\n"},
      // A FIFO nobody writes to: --timeout bounds the wait.
      {{"--hyperparameters", "@" + fifo, "--timeout", "1"},
       "zor: cannot read hyperparameters from " + fifo + ": it did not end within 1 s (--timeout)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    std::vector<std::string> args = {"run", ZOR_FIXTURE_PLUGIN};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Command r = zor(args);
    // A timeout while the hyperparameters are being read counts as a bad argument, with status 2
    // and no report. A timeout once the run has begun is an outcome, with status 0 and a report.
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, c.message) << describe(r);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ZorRun, ARunThatTimesOutBeforeAnyCallSaysWhereItWas) {
  // Loading the kernel module from a FIFO nobody writes to never ends.
  ScratchDir dir;
  const std::string fifo = dir.file("module.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The module is loaded before the first call, so the run is stuck in the preparing phase when
  // its one second ends. The report gives the limit in milliseconds, hence 1000.
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--module", fifo, "--timeout", "1"});
  EXPECT_EQ(j["outcome"], "timed_out") << j.dump(2);
  EXPECT_EQ(j["phase"], "preparing_gpu") << j.dump(2);
  EXPECT_EQ(j["outcome_text"], "timed out after 1000 ms while preparing the GPU objects") << j.dump(2);
  // The same run again without --json, to check the text report, which must say why there is no
  // fuel figure.
  Command text = zor({"run", ZOR_FIXTURE_PLUGIN, "--module", fifo, "--timeout", "1"});
  EXPECT_EQ(text.status, 0) << describe(text);
  EXPECT_NE(text.out.find("fuel used:      not available (the run process ended while preparing the GPU objects, "
                          "before any call)\n"),
            std::string::npos)
      << describe(text);
  EXPECT_EQ(text.out.find("during a call"), std::string::npos) << describe(text);

  // A call that never returns is a timeout during the call.
  json hung = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "hang", "--timeout", "1"});
  EXPECT_EQ(hung["phase"], "calling") << hung.dump(2);
  // Rounds are counted from 1 here, while the "rounds" array of the report is indexed from 0.
  EXPECT_EQ(hung["phase_round"], 1) << hung.dump(2);
  EXPECT_EQ(hung["outcome_text"], "timed out after 1000 ms while calling entry_point in round 1") << hung.dump(2);
}

// The process a plug-in starts (its pid on the "forked N" line of the
// run's standard output).
pid_t forked_child(const json& report) {
  const std::string out = report["stdout"].get<std::string>();
  // Takes the first "forked " in the output. Without one the result is -1, which callers must rule
  // out before they use it as a process id.
  const size_t at = out.find("forked ");
  if (at == std::string::npos) return -1;
  // 7 is the length of "forked ", and stol stops at the first character that is no digit. From
  // "forked 4321\n" the result is 4321.
  return static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

TEST_F(ZorRun, AProcessThePlugInStartsIsKilledWithTheRunAndHoldsNothingUp) {
  // It sleeps 30 s with the run's standard output and error open.
  const auto start = std::chrono::steady_clock::now();
  json done = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "fork_sleep", "--timeout", "5"});
  // The child inherits the run's output streams, so reading them until they close would last as
  // long as its sleep. Ending sooner shows that zor stops at the end of the run process itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(fixture::kFixtureForkSleepSeconds))
      << "zor waited for the plug-in's child";
  EXPECT_EQ(done["outcome"], "completed") << done.dump(2);
  // This has to be an ASSERT: with -1 in hand, the next line would ask about a process that was
  // never named.
  ASSERT_GT(forked_child(done), 0) << done.dump(2);
  EXPECT_TRUE(testing_support::process_gone(forked_child(done)));

  // Here the plug-in starts its child and then never returns, so the child has to go when the
  // timeout ends the run, not after a normal finish.
  json killed = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "fork_sleep hang", "--timeout", "1"});
  EXPECT_EQ(killed["outcome"], "timed_out") << killed.dump(2);
  ASSERT_GT(forked_child(killed), 0) << killed.dump(2);
  EXPECT_TRUE(testing_support::process_gone(forked_child(killed)));
}

TEST_F(ZorRun, OutputPastTheCapIsCountedAndDroppedAndTheReportSaysSo) {
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "flood"});
  EXPECT_EQ(j["outcome"], "completed");
  EXPECT_EQ(j["stdout"].get<std::string>(), std::string(1 << 20, 'x'));
  // 1 << 20 is 1048576, the bytes that are kept. Kept and dropped bytes together must give the
  // full flood, so nothing is lost uncounted.
  EXPECT_EQ(j["stdout_dropped_bytes"], fixture::kFixtureFloodBytes - (1 << 20));
  EXPECT_EQ(j["stderr_dropped_bytes"], 0);
  Command text = zor({"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "flood"});
  EXPECT_NE(text.out.find(fmt::format("plug-in standard output (its first 1048576 bytes; {} more were dropped):\n",
                                      fixture::kFixtureFloodBytes - (1 << 20))),
            std::string::npos)
      << text.out.substr(0, 2000);
}

TEST_F(ZorRun, RepeatedRoundsEachHaveTheirOwnFiguresAndATotal) {
  // Each round starts from the plug-in's own signature: identical rounds,
  // identical figures, whatever the number of rounds.
  for (const char* rounds : {"2", "3"}) {
    SCOPED_TRACE(rounds);
    json j = run_json({ZOR_FIXTURE_PLUGIN, "--repeat", rounds});
    const json single = run_json({ZOR_FIXTURE_PLUGIN});
    // The report holds numbers while the option is text, so the round count is converted for each
    // comparison.
    ASSERT_EQ(j["rounds"].size(), std::stoul(rounds)) << j.dump(2);
    for (const json& round : j["rounds"]) {
      EXPECT_EQ(round["signature"], single["signature"]) << j.dump(2);
      EXPECT_EQ(round["fuel_used"], fixture::kFixtureCallCost);
    }
    EXPECT_EQ(j["signature"], single["signature"]);
    // With one thread a round makes one call, so rounds and calls agree: for "3" the total is 3
    // rounds, 3 calls and 300 fuel. The whole object is compared, and an extra field in the total
    // would fail too.
    EXPECT_EQ(j["total"], json({{"rounds", std::stoul(rounds)},
                                {"calls", std::stoul(rounds)},
                                {"fuel_used", std::stoul(rounds) * fixture::kFixtureCallCost}}))
        << j.dump(2);
  }
  // With --keep-counters the signature carries on from round to round.
  json kept = run_json({ZOR_FIXTURE_PLUGIN, "--repeat", "2", "--keep-counters"});
  // This is the counterpart of the loop above: without the reset between rounds, the second round
  // starts from the signature the first one left, and the two must differ.
  EXPECT_NE(kept["rounds"][0]["signature"], kept["rounds"][1]["signature"]) << kept.dump(2);
  Command text = zor({"run", ZOR_FIXTURE_PLUGIN, "--repeat", "3", "--threads", "2"});
  // With two threads a round makes two calls, so 3 rounds give 6 calls and 600 fuel.
  EXPECT_NE(text.out.find(fmt::format("total:          3 rounds, 6 calls, fuel used {}\n",
                                      6 * fixture::kFixtureCallCost)),
            std::string::npos)
      << describe(text);
}

TEST_F(ZorRun, ADeviceMemoryLimitAndAPlainStreamAreAccepted) {
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--device-memory-limit", "1048576", "--plain-stream"});
  EXPECT_EQ(j["outcome"], "completed") << j.dump(2);
}

TEST_F(ZorRun, AMissingKernelModuleIsAHostFailure) {
  Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--module", "/nonexistent/k.so"});
  // A path that leads nowhere is still a well-formed argument, so this is status 1 and not 2.
  EXPECT_EQ(c.status, 1) << describe(c);
  EXPECT_NE(c.err.find("cannot load the kernel module /nonexistent/k.so"), std::string::npos) << describe(c);
}

TEST(ZorHostFailures, WithoutADriverTheGpuSetupIsOneLineAndAHostFailure) {
  // No libcuda to be found (unless the system has a real driver, which
  // then serves the run). --device cuda takes the simulated device off
  // the loader path, restarting zor if it was there.
  ScratchDir scratch;
  const std::string empty_dir = scratch.path();
  // The first path has no driver at all. The second puts the simulated device in front, where it
  // would be found if --device cuda did not keep it out.
  for (const std::string& loader_path : {empty_dir, std::string(ZOR_SIMDEVICE_DIR) + ":" + empty_dir}) {
    SCOPED_TRACE("LD_LIBRARY_PATH=" + loader_path);
    if (loader_path != empty_dir && !emulator_prefix().empty()) continue;  // no restart under an emulator
    // Both subcommands prepare the GPU and must fail with the same single line, word for word.
    for (std::vector<std::string> args : {std::vector<std::string>{"run", ZOR_FIXTURE_PLUGIN, "--device", "cuda"},
                                          {"generate", "--track", "query_count=1", "--nonce", "0", "--device", "cuda"}}) {
      SCOPED_TRACE(args[0]);
      Command c = zor_with_loader_path(loader_path, args);
      // A skip in the test body returns from the whole test, so a real driver found in the first
      // pass also ends both loops.
      if (c.status == 0) GTEST_SKIP() << "a CUDA driver is installed on this machine";
      EXPECT_EQ(c.status, 1) << describe(c);
      EXPECT_EQ(c.err,
                "zor: cannot prepare the GPU objects: Unable to dynamically load the \"cuda\" shared library: no "
                "NVIDIA driver found (26 file names tried on the loader path, libcuda.so first)\n")
          << describe(c);
      EXPECT_EQ(c.out, "");
    }
  }
}

// True when the ELF file at `path` is built for the processor this test runs
// on (NVIDIA's toolkit here is for x86_64 only).
bool built_for_this_processor(const char* path) {
  Elf64_Ehdr header{};
  std::ifstream in(path, std::ios::binary);
  // False for a file that cannot be opened or is shorter than an ELF header, so callers treat it
  // like a library for another processor.
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
#if defined(__aarch64__)
  return header.e_machine == EM_AARCH64;
#elif defined(__x86_64__)
  return header.e_machine == EM_X86_64;
#else
  return false;
#endif
}

TEST(ZorHostFailures, WithTheToolkitsDriverStubTheGpuSetupIsAHostFailure) {
  constexpr const char* kStub = "/usr/local/cuda/lib64/stubs/libcuda.so";
  if (!exists(kStub)) GTEST_SKIP() << "no driver stub at " << kStub;
  if (!built_for_this_processor(kStub)) GTEST_SKIP() << "the driver stub at " << kStub << " is for another processor";
  ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string link = dir + "/libcuda.so.1";
  // Gives the stub the name libcuda.so.1 in a directory that holds nothing else.
  // zor_with_loader_path then makes that directory the whole loader path.
  ASSERT_EQ(::symlink(kStub, link.c_str()), 0);
  Command c = zor_with_loader_path(dir, {"run", ZOR_FIXTURE_PLUGIN, "--device", "cuda"});
  EXPECT_EQ(c.status, 1) << describe(c);
  // The stub does load, so the failure comes one step later than with no driver: its calls return
  // an error, and creating the context is what fails.
  EXPECT_NE(c.err.find("cannot create the GPU context of device 0: DriverError(CUDA_ERROR_STUB_LIBRARY"),
            std::string::npos)
      << describe(c);
  EXPECT_EQ(c.out, "");
}

TEST_F(ZorRun, AKernelModuleThatIsNoModuleIsAHostFailure) {
  // A text file, and a real module with one byte changed: neither loads.
  ScratchDir dir;
  const std::string text = dir.write("text_module.so", "not a kernel module\n");
  const std::string damaged = dir.file("damaged_module.so");
  {
    std::ifstream in(ZOR_KERNEL_MODULE, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Makes sure the module was really read: an empty string would have no middle byte to change
    // below.
    ASSERT_GT(bytes.size(), 4096u);
    // XOR with a nonzero value always changes the byte, whatever it was, and the size stays the
    // same. The middle of a file of more than 4096 bytes lies well past the ELF header, so the
    // file still looks like a library at its start.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before zor opens it.
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  for (const std::string& path : {text, damaged}) {
    SCOPED_TRACE(path);
    Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--module", path});
    EXPECT_EQ(c.status, 1) << describe(c);
    EXPECT_NE(c.err.find("cannot load the kernel module " + path), std::string::npos) << describe(c);
    EXPECT_EQ(c.out, "");
  }
}

// --- The real plug-in ---

#ifdef ZOR_SABLE_PROBE
class SableProbe : public ZorRun {};

constexpr const char* kSable = ZOR_SABLE_PROBE;

TEST_F(SableProbe, ReportsTheRetiredErrorWithTheSameFuelAndSignatureOnEveryRun) {
  json first = run_json({kSable});
  EXPECT_EQ(first["outcome"], "completed") << first.dump(2);
  EXPECT_EQ(first["error"], "This algorithm is no longer compatible.") << first.dump(2);
  EXPECT_GT(first["fuel_used"].get<int64_t>(), 0);
  // Each pass starts zor anew, so this compares separate processes. Fuel or a signature that
  // depended on addresses, time or leftover state would differ here.
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    json same = run_json({kSable});
    EXPECT_EQ(same["fuel_used"], first["fuel_used"]);
    EXPECT_EQ(same["signature"], first["signature"]);
  }
  json with_text = run_json({kSable, "--fuel", "10000000", "--hyperparameters", "{\"b\": [1, 2], \"a\": null}"});
  EXPECT_EQ(with_text["error"], "This algorithm is no longer compatible.") << with_text.dump(2);
  Command text = zor({"run", kSable});
  EXPECT_EQ(text.status, 0) << describe(text);
  EXPECT_NE(text.out.find("error:          This algorithm is no longer compatible.\n"), std::string::npos)
      << describe(text);
}

TEST_F(SableProbe, ZeroFuelStopsWithStatus87AndTheSignatureLine) {
  json j = run_json({kSable, "--fuel", "0"});
  EXPECT_EQ(j["outcome"], "out_of_fuel") << j.dump(2);
  // 87 is the status of the process that ran the plug-in, as given in the report. zor itself still
  // ends with 0, which run_json checks.
  EXPECT_EQ(j["exit_status"], 87);
  EXPECT_TRUE(j["signature"].is_number_unsigned()) << j.dump(2);
  EXPECT_NE(j["stdout"].get<std::string>().find("\nRuntime signature: "), std::string::npos);
}

TEST_F(SableProbe, ABudgetOfExactlyTheCostCompletesAndOneLessStops) {
  // The cost is measured and not written down, so the test holds for another build of the plug-in.
  // Fuel that varied from run to run would break the exact budget below.
  int64_t cost = run_json({kSable})["fuel_used"].get<int64_t>();
  ASSERT_GT(cost, 0);
  json exact = run_json({kSable, "--fuel", std::to_string(cost)});
  EXPECT_EQ(exact["outcome"], "completed") << exact.dump(2);
  EXPECT_EQ(exact["fuel_remaining"], 0) << exact.dump(2);
  // One unit less must stop the run. Together with the exact budget this fixes the limit: a call
  // may use its last unit but not go beyond it.
  json short_one = run_json({kSable, "--fuel", std::to_string(cost - 1)});
  EXPECT_EQ(short_one["outcome"], "out_of_fuel") << short_one.dump(2);
  EXPECT_EQ(short_one["exit_status"], 87);
}

TEST_F(SableProbe, RepeatedCallsInOneProcessTakeTheSameFuelAndGiveTheSameSignature) {
  json j = run_json({kSable, "--repeat", "3"});
  ASSERT_EQ(j["rounds"].size(), 3u) << j.dump(2);
  const json& r = j["rounds"];
  // Rounds 1 and 2 are compared and round 0 is left out, because the first round in a process may
  // include one-time work.
  EXPECT_EQ(r[1]["fuel_used"], r[2]["fuel_used"]) << j.dump(2);
  EXPECT_GT(r[1]["fuel_used"].get<int64_t>(), 0);
  // Every round starts from the plug-in's own signature and runs the same
  // blocks: the signature of one call, each time.
  const json single = run_json({kSable});
  EXPECT_EQ(r[1]["signature"], r[2]["signature"]) << j.dump(2);
  EXPECT_EQ(r[2]["signature"], single["signature"]) << j.dump(2);
  for (const auto& round : r) {
    EXPECT_EQ(round["errors"][0], "This algorithm is no longer compatible.");
    // Each call released the one reference it was handed: the host's own
    // remain (the stream's include the challenge's two empty buffers).
    EXPECT_EQ(round["references"], json({{"module", 1}, {"stream", 3}})) << j.dump(2);
  }
}

TEST_F(SableProbe, ConcurrentCallsTakeExactlyTheSumOfTheirFuel) {
  // The first round may include one-time work; later rounds run the same
  // calls on fresh threads, two at a time or eight at a time.
  json two = run_json({kSable, "--repeat", "3", "--threads", "2"});
  json eight = run_json({kSable, "--repeat", "3", "--threads", "8"});
  ASSERT_EQ(two["rounds"].size(), 3u) << two.dump(2);
  ASSERT_EQ(eight["rounds"].size(), 3u) << eight.dump(2);
  int64_t pair = two["rounds"][1]["fuel_used"].get<int64_t>();
  // The two threads make the same call, so their sum must be even; an odd sum would mean that one
  // of them paid more.
  ASSERT_EQ(pair % 2, 0) << two.dump(2);
  ASSERT_GT(pair, 0);
  for (int round : {1, 2}) {
    EXPECT_EQ(two["rounds"][round]["fuel_used"].get<int64_t>(), pair);
    // Eight calls are four pairs. If one call costs 50, two threads use 100 and eight use 400; an
    // update lost between threads would make the sum too small.
    EXPECT_EQ(eight["rounds"][round]["fuel_used"].get<int64_t>(), 4 * pair) << eight.dump(2);
  }
  // And a call on a fresh thread costs what a repeated call costs.
  json single = run_json({kSable, "--repeat", "2"});
  EXPECT_EQ(single["rounds"][1]["fuel_used"].get<int64_t>() * 2, pair) << single.dump(2);
}

// The texts fail in different ways: nothing at all, an array, an object cut short, an object with
// text behind it, and a string with a byte that is not valid UTF-8.
TEST_F(SableProbe, HyperparametersThatAreNoJsonObjectEndInThePanicError) {
  // The host passes the text on unchecked; the plug-in reports it and
  // refuses the call with its panic error, and the run is still reported.
  for (const char* text : {"", "[1,2]", "{\"a\":", "{} x", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // Reading and reporting a text costs more than the plug-in's built-in
    // budget, but zor's default budget covers it.
    json j = run_json({kSable, "--hyperparameters", text});
    ASSERT_EQ(j["rounds"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["rounds"][0]["errors"][0], "Panic occurred calling solve_challenge") << j.dump(2);
    EXPECT_NE(j["stderr"].get<std::string>().find("zor-binary/src/entry_point:45:102"), std::string::npos)
        << j.dump(2);
  }
}

TEST_F(SableProbe, WithoutFuelZorsDefaultBudgetAppliesAndBuiltinKeepsThePlugInsOwn) {
  json j = run_json({kSable});
  EXPECT_EQ(j["fuel_budget"], 1000000000) << j.dump(2);
  json builtin = run_json({kSable, "--fuel", "builtin"});
  EXPECT_EQ(builtin["fuel_budget"], 10000) << builtin.dump(2);
  // The same cost under both budgets shows that the budget does not change what a call uses, and
  // that a plain call fits into the built-in 10000.
  EXPECT_EQ(builtin["fuel_used"], j["fuel_used"]) << builtin.dump(2);
  // At the built-in budget a refused hyperparameter text runs out of fuel
  // before its panic error is built.
  json refused = run_json({kSable, "--fuel", "builtin", "--hyperparameters", "[1,2]"});
  // The same text under zor's default budget ends in the panic error, as the test before this one
  // shows.
  EXPECT_EQ(refused["outcome"], "out_of_fuel") << refused.dump(2);
  Command help = zor({"run", "--help"});
  EXPECT_NE(help.out.find("or builtin for the plug-in's own value (default: 1000000000)"), std::string::npos)
      << describe(help);
}

TEST_F(SableProbe, HelpPrintsExactlyItsText) {
  Command c = zor({"help", kSable});
  EXPECT_EQ(c.status, 0) << describe(c);
  // The whole output is compared, with its one closing newline, so zor may add nothing to the
  // plug-in's text.
  EXPECT_EQ(c.out, "No help information available.\n");
}
#endif

}  // namespace
}  // namespace zor::host
