// The zor command as a user runs it: arguments, exit statuses, reports.
// Runs with the simulated device on the loader path; tests that need the
// device, the kernel module or the real plug-in say so and skip when those
// have not been built.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/tests/cli_helpers.h"
#include "host/tests/fixture_plugin.h"

namespace zor::host {
namespace {

using nlohmann::json;
using namespace zor::host::cli;

// --- Arguments and host failures (no GPU needed) ---

TEST(ZorArguments, BadFuelValuesAreRefusedWithStatus2AndAMessage) {
  const char* values[] = {"-1", "+1", "9223372036854775808", "18446744073709551615", "12x", "", "0x10", " 1", "1.5"};
  for (const char* v : values) {
    SCOPED_TRACE(std::string("--fuel \"") + v + "\"");
    Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--fuel", v});
    EXPECT_EQ(c.status, 2) << describe(c);
    EXPECT_NE(c.err.find(std::string("invalid value \"") + v + "\" for --fuel"), std::string::npos) << describe(c);
    EXPECT_EQ(c.out, "");
  }
}

TEST(ZorArguments, OtherBadArgumentsAreRefusedWithStatus2) {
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
      {{}, "subcommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Command r = zor(c.args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
  }
}

TEST(ZorHostFailures, UnloadablePlugInsAreHostFailuresWithStatus1) {
  std::string text_file = ::testing::TempDir() + "zor_cli_text.so";
  std::ofstream(text_file) << "not a library\n";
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
  EXPECT_EQ(c.out, "fixture help: modes error save save_short save_twice save_null stop87 late87 exit82 exit3 abort segv throw "
            "hang chatty\n");
  EXPECT_EQ(c.err, "");
}

// --- Runs on the simulated device ---

class ZorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(ZOR_SIMDEVICE_DIR "/libcuda.so.1") && !exists(ZOR_SIMDEVICE_DIR "/libcuda.so")) {
      GTEST_SKIP() << "the simulated device is not built in " ZOR_SIMDEVICE_DIR;
    }
    if (!exists(ZOR_KERNEL_MODULE)) GTEST_SKIP() << "the kernel module is not built: " ZOR_KERNEL_MODULE;
  }
};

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
    EXPECT_NE(c.out.find(line), std::string::npos) << "missing " << line << describe(c);
  }
}

TEST_F(ZorRun, FuelIsReadAsDecimalEvenWithLeadingZeros) {
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--fuel", "0100"});
  EXPECT_EQ(j["fuel_budget"], 100) << j.dump(2);
  EXPECT_EQ(j["fuel_remaining"], 0) << j.dump(2);
  json top = run_json({ZOR_FIXTURE_PLUGIN, "--fuel", "9223372036854775807"});
  EXPECT_EQ(top["fuel_budget"], INT64_MAX) << top.dump(2);
  EXPECT_EQ(top["fuel_used"], fixture::kFixtureCallCost) << top.dump(2);
}

TEST_F(ZorRun, HyperparametersFromAFileReachThePlugIn) {
  std::string path = ::testing::TempDir() + "zor_cli_hyper.txt";
  std::ofstream(path) << "error";
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "@" + path});
  EXPECT_EQ(j["error"], "fixture error") << j.dump(2);
}

TEST_F(ZorRun, ADeviceMemoryLimitAndAPlainStreamAreAccepted) {
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--device-memory-limit", "1048576", "--plain-stream"});
  EXPECT_EQ(j["outcome"], "completed") << j.dump(2);
}

TEST_F(ZorRun, AMissingKernelModuleIsAHostFailure) {
  Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--module", "/nonexistent/k.so"});
  EXPECT_EQ(c.status, 1) << describe(c);
  EXPECT_NE(c.err.find("cannot load the kernel module /nonexistent/k.so"), std::string::npos) << describe(c);
}

TEST(ZorHostFailures, WithoutADriverTheGpuSetupIsOneLineAndAHostFailure) {
  // No libcuda to be found (unless the system has a real driver, which
  // then serves the run). --device cuda takes the simulated device off
  // the loader path, restarting zor if it was there.
  const std::string empty_dir = ::testing::TempDir() + "zor_cli_no_driver";
  ::mkdir(empty_dir.c_str(), 0700);
  for (const std::string& loader_path : {empty_dir, std::string(ZOR_SIMDEVICE_DIR) + ":" + empty_dir}) {
    SCOPED_TRACE("LD_LIBRARY_PATH=" + loader_path);
    if (loader_path != empty_dir && !emulator_prefix().empty()) continue;  // no restart under an emulator
    for (std::vector<std::string> args : {std::vector<std::string>{"run", ZOR_FIXTURE_PLUGIN, "--device", "cuda"},
                                          {"generate", "--track", "query_count=1", "--nonce", "0", "--device", "cuda"}}) {
      SCOPED_TRACE(args[0]);
      Command c = zor_with_loader_path(loader_path, args);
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
  const std::string dir = ::testing::TempDir() + "zor_cli_stub_driver";
  ::mkdir(dir.c_str(), 0700);
  const std::string link = dir + "/libcuda.so.1";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(kStub, link.c_str()), 0);
  Command c = zor_with_loader_path(dir, {"run", ZOR_FIXTURE_PLUGIN, "--device", "cuda"});
  EXPECT_EQ(c.status, 1) << describe(c);
  EXPECT_NE(c.err.find("cannot create the GPU context of device 0: DriverError(CUDA_ERROR_STUB_LIBRARY"),
            std::string::npos)
      << describe(c);
  EXPECT_EQ(c.out, "");
}

TEST_F(ZorRun, AKernelModuleThatIsNoModuleIsAHostFailure) {
  // A text file, and a real module with one byte changed: neither loads.
  const std::string text = ::testing::TempDir() + "zor_cli_text_module.so";
  std::ofstream(text) << "not a kernel module\n";
  const std::string damaged = ::testing::TempDir() + "zor_cli_damaged_module.so";
  {
    std::ifstream in(ZOR_KERNEL_MODULE, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 4096u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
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
  EXPECT_EQ(j["exit_status"], 87);
  EXPECT_TRUE(j["signature"].is_number_unsigned()) << j.dump(2);
  EXPECT_NE(j["stdout"].get<std::string>().find("\nRuntime signature: "), std::string::npos);
}

TEST_F(SableProbe, ABudgetOfExactlyTheCostCompletesAndOneLessStops) {
  int64_t cost = run_json({kSable})["fuel_used"].get<int64_t>();
  ASSERT_GT(cost, 0);
  json exact = run_json({kSable, "--fuel", std::to_string(cost)});
  EXPECT_EQ(exact["outcome"], "completed") << exact.dump(2);
  EXPECT_EQ(exact["fuel_remaining"], 0) << exact.dump(2);
  json short_one = run_json({kSable, "--fuel", std::to_string(cost - 1)});
  EXPECT_EQ(short_one["outcome"], "out_of_fuel") << short_one.dump(2);
  EXPECT_EQ(short_one["exit_status"], 87);
}

TEST_F(SableProbe, RepeatedCallsInOneProcessTakeTheSameFuelAndTwoCancelInTheSignature) {
  json j = run_json({kSable, "--repeat", "3"});
  ASSERT_EQ(j["rounds"].size(), 3u) << j.dump(2);
  const json& r = j["rounds"];
  EXPECT_EQ(r[1]["fuel_used"], r[2]["fuel_used"]) << j.dump(2);
  EXPECT_GT(r[1]["fuel_used"].get<int64_t>(), 0);
  // Calls 2 and 3 fold the same constants twice: the signature is back
  // where call 1 left it.
  EXPECT_EQ(r[2]["signature"], r[0]["signature"]) << j.dump(2);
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
  ASSERT_EQ(pair % 2, 0) << two.dump(2);
  ASSERT_GT(pair, 0);
  for (int round : {1, 2}) {
    EXPECT_EQ(two["rounds"][round]["fuel_used"].get<int64_t>(), pair);
    EXPECT_EQ(eight["rounds"][round]["fuel_used"].get<int64_t>(), 4 * pair) << eight.dump(2);
  }
  // And a call on a fresh thread costs what a repeated call costs.
  json single = run_json({kSable, "--repeat", "2"});
  EXPECT_EQ(single["rounds"][1]["fuel_used"].get<int64_t>() * 2, pair) << single.dump(2);
}

TEST_F(SableProbe, HyperparametersThatAreNoJsonObjectEndInThePanicError) {
  // The host passes the text on unchecked; the plug-in reports it and
  // refuses the call with its panic error, and the run is still reported.
  for (const char* text : {"", "[1,2]", "{\"a\":", "{} x", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // Reading and reporting a text costs more than the built-in budget.
    json j = run_json({kSable, "--hyperparameters", text, "--fuel", "100000000"});
    ASSERT_EQ(j["rounds"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["rounds"][0]["errors"][0], "Panic occurred calling solve_challenge") << j.dump(2);
    EXPECT_NE(j["stderr"].get<std::string>().find("zor-binary/src/entry_point:45:102"), std::string::npos)
        << j.dump(2);
  }
}

TEST_F(SableProbe, HelpPrintsExactlyItsText) {
  Command c = zor({"help", kSable});
  EXPECT_EQ(c.status, 0) << describe(c);
  EXPECT_EQ(c.out, "No help information available.\n");
}
#endif

}  // namespace
}  // namespace zor::host
