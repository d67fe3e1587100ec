/*
 * Builds run reports by hand, without a plug-in or a child process, and checks the JSON and the
 * text made from them. sample_round and completed give the common starting point, and the tests
 * change the fields they are about. Single figures come from the last round, while the total adds
 * up the rounds. What a stopped run could not tell is null in the JSON and is put in words in the
 * text.
 */
#include "host/src/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "host/src/records.h"

namespace zor::host {
namespace {

using nlohmann::json;

RoundRecord sample_round(uint32_t number, std::optional<std::string> error) {
  RoundRecord r;
  r.round = number;
  r.fuel_budget = 10000;
  // errors has one entry for each call of the round, and an empty entry is a call that succeeded.
  r.errors = {std::move(error)};
  // The values strain the types they pass through: 18446744073709551615 needs all 64 unsigned
  // bits, -420 needs a sign and 5000000000 does not fit in 32 bits. Fuel used follows from the
  // first one: 10000 - 9877 = 123, the figure several tests expect.
  r.counters = {9877, 18446744073709551615ull, -420, 150, 210, 5000000000ull, 77, 0, 1000};
  r.solutions_saved = 1;
  r.module_references = 1;
  r.stream_references = 3;
  return r;
}

RunReport completed(std::optional<std::string> error) {
  RunReport r;
  r.plugin_path = "lib/libx.so";
  r.outcome = Outcome::kCompleted;
  r.fuel_budget = 10000;
  r.rounds = {sample_round(1, std::move(error))};
  return r;
}

TEST(RoundRecordJson, RoundTripsEveryFieldAtTheEdgesOfItsRange) {
  RoundRecord r = sample_round(3, "boom");
  r.errors.push_back(std::nullopt);
  r.counters.fuel_remaining = INT64_MIN;
  r.call_seconds = {0.1, 1e-9};
  // Going through dump and parse takes the values through text, where a large integer could lose
  // digits or a double its last bits. Comparing with the JSON object in memory would not show
  // that.
  EXPECT_EQ(round_from_json(json::parse(round_to_json(r).dump())), r);
  // A score is a float and comes back as the same float.
  r.score = 0.1f;
  r.evaluation_error = "Invalid index in solution";
  // This value lies above the signed 64-bit range, so it comes back only if it is written and read
  // as unsigned.
  r.module_fuel_total = UINT64_MAX;
  EXPECT_EQ(round_from_json(json::parse(round_to_json(r).dump())), r);
}

TEST(ReportJson, ScoreSolutionsAndInstanceComeFromTheLastRound) {
  RunReport r = completed(std::nullopt);
  // Parentheses matter here: with nlohmann::json, braces around a single value can make an array
  // of one element instead of a converted copy.
  json none(report_to_json(r));
  for (const char* key : {"score", "evaluation_error", "instance", "gpu_fuel_total"}) {
    EXPECT_TRUE(none[key].is_null()) << key;
  }
  EXPECT_EQ(none["solutions_saved"], 1);
  r.rounds[0].score = 2.5f;
  // The two calls of a round can overlap, so the expected figure is the larger time, 0.5, and not
  // the sum of 0.75.
  r.rounds[0].call_seconds = {0.25, 0.5};
  r.instance = nlohmann::ordered_json{{"query_count", 10}, {"seed", "00"}};
  json scored(report_to_json(r));
  // 2.5 has an exact binary form, so the float score equals the double literal. A score such as
  // 0.1f would not equal 0.1 here.
  EXPECT_EQ(scored["score"], 2.5);
  EXPECT_EQ(scored["entry_point_seconds"], 0.5);  // the longest call
  EXPECT_EQ(scored["instance"]["query_count"], 10);
  std::string text = report_to_text(r);
  EXPECT_NE(text.find("score:          2.5 (average distance)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("solutions:      1 handed over\n"), std::string::npos) << text;
}

TEST(ReportJson, CompletedRunCarriesTheLastRoundsFigures) {
  json j(report_to_json(completed("This algorithm is no longer compatible.")));
  // The order is asked of the returned object itself, because json sorts its keys by name and
  // would put "error" before "outcome".
  EXPECT_EQ(report_to_json(completed(std::nullopt)).begin().key(), "outcome");
  EXPECT_EQ(j["outcome"], "completed");
  // The outcome only tells that the calls returned. Whether they succeeded is told by success and
  // by the longer text, so "completed" goes together with success false.
  EXPECT_EQ(j["outcome_text"], "completed with an error");
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error"], "This algorithm is no longer compatible.");
  EXPECT_EQ(j["fuel_budget"], 10000);
  EXPECT_EQ(j["fuel_used"], 123);
  EXPECT_EQ(j["fuel_remaining"], 9877);
  EXPECT_EQ(j["signature"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["memory"], json({{"current", -420}, {"peak", 150}, {"total", 210}}));
  EXPECT_EQ(j["gpu"]["fuel_used"].get<uint64_t>(), 5000000000ull);
  EXPECT_EQ(j["gpu"]["device_memory_used"], 1000);
  EXPECT_TRUE(j["exit_status"].is_null());
  EXPECT_EQ(j["rounds"].size(), 1u);

  json ok(report_to_json(completed(std::nullopt)));
  EXPECT_EQ(ok["outcome_text"], "completed with success");
  EXPECT_EQ(ok["success"], true);
  EXPECT_TRUE(ok["error"].is_null());
}

TEST(ReportJson, StoppedRunGivesWhatIsKnownAndNullForTheRest) {
  RunReport r;
  r.plugin_path = "p.so";
  r.outcome = Outcome::kOutOfFuel;
  r.exit_status = 87;
  // A budget of 0 is a known value and must appear as 0, unlike the fields below that are unknown
  // and therefore null.
  r.fuel_budget = 0;
  // There are no rounds in this report, so the stop signature is the only source for the signature
  // field.
  r.stop_signature = 12345;
  json j(report_to_json(r));
  EXPECT_EQ(j["outcome"], "out_of_fuel");
  EXPECT_EQ(j["outcome_text"], "out of fuel");
  EXPECT_EQ(j["exit_status"], 87);
  EXPECT_EQ(j["fuel_budget"], 0);
  EXPECT_EQ(j["signature"], 12345);
  for (const char* unknown : {"success", "error", "fuel_used", "fuel_remaining", "memory", "gpu", "signal"}) {
    EXPECT_TRUE(j[unknown].is_null()) << unknown;
  }

  // The same report is used again with exit_status still at 87. The JSON must follow the outcome
  // and give null for it, because a process killed by a signal has no exit status.
  r.outcome = Outcome::kKilledBySignal;
  r.signal = SIGABRT;
  r.stop_signature.reset();
  json k(report_to_json(r));
  EXPECT_EQ(k["outcome"], "killed_by_signal");
  EXPECT_EQ(k["signal"], SIGABRT);
  EXPECT_TRUE(k["exit_status"].is_null());
  EXPECT_TRUE(k["signature"].is_null());
  // The signal's description differs between systems, so it is taken from strsignal at run time.
  EXPECT_EQ(k["outcome_text"], std::string("killed by signal 6 (") + strsignal(SIGABRT) + ")");
}

TEST(ReportText, ShowsEveryFigureOnItsOwnLine) {
  RunReport r = completed("This algorithm is no longer compatible.");
  r.captured_stderr = "a panic report\n";
  std::string text = report_to_text(r);
  // Each piece ends in a line feed, so a figure with something extra behind it does not match. The
  // spaces after the label are part of the check as well and keep the values in one column.
  for (const char* line : {
           "outcome:        completed with an error\n",
           "error:          This algorithm is no longer compatible.\n",
           "fuel budget:    10000\n",
           "fuel used:      123\n",
           "fuel remaining: 9877\n",
           "signature:      18446744073709551615\n",
           "memory:         current -420, peak 150, total 210\n",
           "gpu:            fuel used 5000000000, signature 77, host memory 0, device memory 1000\n",
           "plug-in standard error:\n  | a panic report\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("rounds:"), std::string::npos) << "one call needs no round table";
  EXPECT_EQ(text.find("standard output"), std::string::npos);
}

TEST(ReportText, OutOfFuelShowsTheSignatureFromTheStopLine) {
  RunReport r;
  r.plugin_path = "p.so";
  r.outcome = Outcome::kOutOfFuel;
  r.exit_status = 87;
  r.fuel_budget = 0;
  r.stop_signature = 99;
  std::string text = report_to_text(r);
  EXPECT_NE(text.find("outcome:        out of fuel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("signature:      99 (from the fuel-stop line)\n"), std::string::npos) << text;
  // No counters came back from the stopped call, so the exact remainder is unknown. Running out of
  // fuel still tells that it went below zero.
  EXPECT_NE(text.find("fuel remaining: below zero\n"), std::string::npos) << text;
}

TEST(ReportText, ARunThatEndedEarlyNamesThePhaseItEndedIn) {
  // Round 0 stands for a phase outside the rounds. had_rounds adds a finished record of round 1,
  // and even then "fuel used" must read as not available, so that the 123 of an earlier record is
  // not shown as the figure of the call that was cut short.
  struct Case {
    RunPhase phase;
    uint32_t round;
    bool had_rounds;
    std::string outcome;
    std::string not_available;
  } cases[] = {
      {RunPhase::kLoading, 0, false, "timed out after 2000 ms while loading the plug-in",
       "not available (the run process ended while loading the plug-in, before any call)"},
      {RunPhase::kPreparingGpu, 0, false, "timed out after 2000 ms while preparing the GPU objects",
       "not available (the run process ended while preparing the GPU objects, before any call)"},
      {RunPhase::kGenerating, 0, false, "timed out after 2000 ms while generating the instance",
       "not available (the run process ended while generating the instance, before any call)"},
      {RunPhase::kCalling, 2, true, "timed out after 2000 ms while calling entry_point in round 2",
       "not available (the run process ended during a call)"},
      {RunPhase::kScoring, 1, true, "timed out after 2000 ms while scoring the solution in round 1",
       "not available (the run process ended while scoring the solution in round 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    RunReport r;
    r.plugin_path = "p.so";
    r.outcome = Outcome::kTimedOut;
    r.time_limit = std::chrono::milliseconds(2000);
    r.phase = c.phase;
    r.phase_round = c.round;
    if (c.had_rounds) r.rounds = {sample_round(1, std::nullopt)};
    const std::string text = report_to_text(r);
    EXPECT_NE(text.find("outcome:        " + c.outcome + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fuel used:      " + c.not_available + "\n"), std::string::npos) << text;
    json j(report_to_json(r));
    EXPECT_EQ(j["outcome_text"], c.outcome);
    EXPECT_EQ(j["phase"], protocol::phase_key(c.phase));
    // The 0 that means "no round" becomes null, so a reader of the JSON cannot take it for a round
    // number.
    EXPECT_EQ(j["phase_round"], c.round == 0 ? json(nullptr) : json(c.round));
  }
  // A completed run has no phase to name.
  json done(report_to_json(completed(std::nullopt)));
  EXPECT_TRUE(done["phase"].is_null());
}

TEST(ReportJson, BytesThatAreNotUtf8AreShownAndCarriedExactlyBeside) {
  const std::string path = "lib\xff.so";
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one. Only the first byte is
  // replaced and the parenthesis must survive.
  const std::string error = "bad \xc3(";
  const std::string out = "out \xfe\n";
  RunReport r = completed(error);
  r.plugin_path = path;
  r.captured_stdout = out;
  r.captured_stderr = "fine\n";
  json j(report_to_json(r));
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character.
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(j["plugin"], "lib" + replacement + ".so");
  EXPECT_EQ(j["plugin_base64"], "bGli/y5zbw==");  // base64 of "lib\xff.so"
  EXPECT_EQ(j["error"], "bad " + replacement + "(");
  EXPECT_EQ(j["error_base64"], "YmFkIMMo");
  EXPECT_EQ(j["rounds"][0]["errors_base64"], json::array({"YmFkIMMo"}));
  EXPECT_EQ(j["stdout_base64"], "b3V0IP4K");
  // The exact bytes are added only where the shown text differs from them, and "fine\n" is valid
  // UTF-8.
  EXPECT_FALSE(j.contains("stderr_base64"));
  // By default dump throws on a string that is not valid UTF-8, so this fails if raw bytes were
  // left in any field.
  EXPECT_NO_THROW((void)j.dump());

  const std::string text = report_to_text(r);
  EXPECT_NE(text.find("plug-in:        lib" + replacement + ".so\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error:          bad " + replacement + "(\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  | out " + replacement + "\n"), std::string::npos) << text;
}

TEST(ReportJson, DroppedOutputAndTheTotalOfTheRoundsAreReported) {
  RunReport r = completed(std::nullopt);
  r.rounds.push_back(sample_round(2, "boom"));
  // Round 2 now has two calls, which gives 1 + 2 = 3 calls in total. The fuel is counted per round
  // and not per call: 123 + 123 = 246.
  r.rounds[1].errors.push_back(std::nullopt);
  r.captured_stdout = "kept\n";
  r.stdout_dropped = 12345;
  r.stderr_dropped = 0;
  json j(report_to_json(r));
  EXPECT_EQ(j["stdout_dropped_bytes"], 12345);
  EXPECT_EQ(j["stderr_dropped_bytes"], 0);
  EXPECT_EQ(j["total"], json({{"rounds", 2}, {"calls", 3}, {"fuel_used", 246}}));
  const std::string text = report_to_text(r);
  // The 5 bytes are those of "kept\n" with its line feed, so the number is the length of what was
  // kept.
  EXPECT_NE(text.find("plug-in standard output (its first 5 bytes; 12345 more were dropped):\n  | kept\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("total:          2 rounds, 3 calls, fuel used 246\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zor::host
