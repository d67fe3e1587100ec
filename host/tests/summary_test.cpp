// Batch summaries: figures of a hand-made set of runs, independence of
// order and sharding, and reading batch outputs back.
#include "host/src/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace zor::host {
namespace {

using nlohmann::json;

// Passing nullptr for a field stores JSON null, so the key is present without a value. The stdout
// and rounds entries are filler that no expected figure depends on.
json run(uint64_t nonce, const char* outcome, json success, json error, json fuel, json score,
         json evaluation_error = nullptr, const char* outcome_text = "completed") {
  return {{"nonce", nonce},      {"outcome", outcome},   {"outcome_text", outcome_text},
          {"success", success},  {"error", error},       {"fuel_used", fuel},
          {"score", score},      {"evaluation_error", evaluation_error},
          {"stdout", "ignored"}, {"rounds", json::array()}};
}

// Eight runs covering every kind of line a batch writes.
std::vector<json> sample_runs() {
  // Nonces are distinct, as the duplicate check in the sharding test requires, and the fuel values
  // are out of order, so a median taken by position would be wrong. Run 5 succeeds but has no
  // score, which keeps the succeeded and scored counts apart.
  return {
      run(0, "completed", true, nullptr, 500, 4.5),
      run(1, "completed", true, nullptr, 300, 2.25),
      run(2, "completed", true, nullptr, 700, 3.0),
      run(3, "completed", false, "This algorithm is no longer compatible.", 100, nullptr),
      run(4, "completed", false, "This algorithm is no longer compatible.", 100, nullptr),
      run(5, "completed", true, nullptr, 200, nullptr, "Invalid number of indexes. Expected: 10, Actual: 9"),
      run(6, "out_of_fuel", nullptr, nullptr, nullptr, nullptr, nullptr, "out of fuel"),
      run(7, "host_failure", nullptr, "cannot load plug-in p.so", nullptr, nullptr, nullptr, "host failure"),
  };
}

TEST(Summary, CountsRunsAndErrorsAndSpreadsFuelAndScore) {
  json s(summarize_runs(sample_runs()));
  EXPECT_EQ(s["runs"], 8);
  // Runs 0 to 5 count, including 3 and 4, whose success is false.
  EXPECT_EQ(s["completed"], 6);
  EXPECT_EQ(s["succeeded"], 4);
  // Runs 0, 1 and 2; run 5 has an evaluation error in place of a score.
  EXPECT_EQ(s["scored"], 3);
  // Run 7 is counted under its error text, not its outcome text "host failure". Run 6 has a null
  // error, so its outcome text becomes the key.
  EXPECT_EQ(s["errors"], json({{"This algorithm is no longer compatible.", 2},
                               {"cannot load plug-in p.so", 1},
                               {"out of fuel", 1}}));
  EXPECT_EQ(s["evaluation_errors"], json({{"Invalid number of indexes. Expected: 10, Actual: 9", 1}}));
  // Fuel 100 100 200 300 500 700: six values, the lower middle is 200.
  EXPECT_EQ(s["fuel_used"], json({{"min", 100}, {"median", 200}, {"max", 700}}));
  EXPECT_EQ(s["score"], json({{"min", 2.25}, {"median", 3.0}, {"max", 4.5}}));

  // With no runs there is no minimum or median to give, so the spreads are null rather than zeros.
  json none(summarize_runs({}));
  EXPECT_EQ(none["runs"], 0);
  EXPECT_TRUE(none["fuel_used"].is_null());
  EXPECT_TRUE(none["score"].is_null());
  EXPECT_TRUE(none["errors"].empty());
}

TEST(Summary, OrderAndShardingDoNotChangeIt) {
  const std::vector<json> runs = sample_runs();
  const json whole(summarize_runs(runs));
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "shuffle seed " << seed);
    std::vector<json> shuffled = runs;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    EXPECT_EQ(json(summarize_runs(shuffled)), whole);
  }
  // Three shards written out as batch outputs, read back and merged.
  std::vector<RunLine> lines;
  // Shards hold nonces 0 3 6, 1 4 7 and 2 5, so the two runs with the same error land in different
  // shards. Their fuel medians are 100, 100 and 200, which is why the merge starts from the run
  // lines and not from the shard summaries.
  for (uint64_t shard = 0; shard < 3; ++shard) {
    std::ostringstream out;
    std::vector<json> mine;
    for (const json& r : runs) {
      if (r["nonce"].get<uint64_t>() % 3 == shard) mine.push_back(r);
    }
    for (const json& r : mine) out << r.dump() << "\n";
    // The reader has to pass over both the summary line and the blank line after it, or the merged
    // count would not be 8.
    out << summary_line(summarize_runs(mine)).dump() << "\n\n";
    std::istringstream in(out.str());
    // Each call appends to the same vector, so lines gathers all three shards.
    ASSERT_TRUE(read_run_lines(in, "shard", lines).ok());
  }
  ASSERT_TRUE(check_distinct_nonces(lines).ok());
  std::vector<json> merged;
  // Whatever summary_fields returns must still hold every field the figures depend on, or the
  // comparison below fails.
  for (const RunLine& l : lines) merged.push_back(summary_fields(l.run));
  EXPECT_EQ(json(summarize_runs(merged)), whole);
}

TEST(Summary, BadBatchOutputIsRefusedNamingTheLine) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"nonce\":1}\nnot json\n", "out.jsonl:2: not a JSON object"},
      {"[1,2]\n", "out.jsonl:1: not a JSON object"},
      {"{\"outcome\":\"completed\"}\n", "out.jsonl:1: not a run line of zor batch (no unsigned \"nonce\")"},
      {"{\"nonce\":-1}\n", "out.jsonl:1: not a run line of zor batch (no unsigned \"nonce\")"},
  };
  // Line numbers count from 1, and a valid line before the bad one still counts, hence out.jsonl:2
  // in the first case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    std::vector<RunLine> lines;
    auto r = read_run_lines(in, "out.jsonl", lines);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  std::istringstream twice("{\"nonce\":4}\n{\"nonce\":5}\n{\"nonce\":4}\n");
  std::vector<RunLine> lines;
  // Reading accepts a repeated nonce; the separate check finds it, so it can also compare lines
  // read from several outputs.
  ASSERT_TRUE(read_run_lines(twice, "a", lines).ok());
  auto distinct = check_distinct_nonces(lines);
  ASSERT_FALSE(distinct.ok());
  EXPECT_EQ(distinct.error(), "nonce 4 has two runs: a:1 and a:3");
}

TEST(Summary, TextShowsEachFigure) {
  std::string text = summary_to_text(summarize_runs(sample_runs()));
  // The newline ending each expected string pins the end of the figure: "8\n" would not match 80.
  for (const char* line : {"runs:              8\n", "succeeded:         4\n",
                           "fuel used:         min 100, median 200, max 700\n",
                           "score:             min 2.25, median 3, max 4.5\n", "errors:\n",
                           "       2  This algorithm is no longer compatible.\n", "evaluation errors:\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << " in\n" << text;
  }
}

}  // namespace
}  // namespace zor::host
