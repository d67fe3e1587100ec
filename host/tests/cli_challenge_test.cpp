// zor generate, evaluate, run --track, batch and summarize as a user runs
// them, on the simulated device with the challenge's kernel module.
//
// The reference for instances is generated here, in a child process, with
// the challenge library and the GPU layer directly: its content hash is
// libsodium's BLAKE2b-256 over the buffers read back, and its nearest
// neighbours come from a plain loop with the scoring kernel's arithmetic.
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "challenges/src/vector_search/generate.h"
#include "challenges/src/vector_search/text_forms.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "host/src/seeds.h"
#include "host/tests/cli_helpers.h"
#include "host/tests/fixture_plugin.h"
#include "host/tests/test_support.h"

// The scoring kernel rounds after every operation.
#pragma STDC FP_CONTRACT OFF

namespace zor::host {
namespace {

using namespace zor::host::cli;
using vector_search::Solution;

// The track text and the three numbers below must agree: query_count=10 makes 10 queries and 1000
// database vectors of 250 dimensions. The sizes, offsets and loops of the reference are computed
// from them.
constexpr const char* kTrack = "query_count=10";
constexpr uint32_t kQueries = 10;
constexpr uint32_t kDatabase = 1000;
constexpr uint32_t kDims = 250;

// Without a base this is the seed zor uses for --nonce alone; with one it matches --seed and
// --nonce given together.
std::string seed_of_nonce(uint64_t nonce, const SeedBytes& base = {}) { return to_hex(seed_for_nonce(base, nonce)); }

// mkdtemp replaces the X's in `pattern` itself, so the string holds the real name afterwards. On
// failure the result is empty, which callers must check before they build paths from it. The
// caller also removes the directory.
std::string temp_dir() {
  std::string pattern = ::testing::TempDir() + "zor_cli_challenge_XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The instance of `seed` as this test makes it, independently of zor.
struct Reference {
  std::string content_hash;
  // Both are flat, one vector after another: component d of vector v is at v * kDims + d.
  std::vector<float> queries, database;
  std::vector<uint64_t> nearest;  // per query, the first vector at the smallest distance
  std::vector<float> nearest_distance;

  // The sum runs in dimension order with one rounding for each operation. The tests compare
  // results with ==, so another order, a wider type or a fused multiply-add could change the last
  // bit and break them.
  float distance(uint32_t q, uint64_t v) const {
    float squared = 0.0f;
    for (uint32_t d = 0; d < kDims; ++d) {
      const float diff = queries[q * kDims + d] - database[v * kDims + d];
      squared = squared + diff * diff;
    }
    return std::sqrt(squared);
  }
  // The score of `indexes` as the scoring kernel forms it.
  float average(const std::vector<uint64_t>& indexes) const {
    // `indexes` must hold at least kQueries entries, each below kDatabase; nothing is checked
    // here. The sum is kept in float for the same reason as in distance().
    float total = 0.0f;
    for (uint32_t q = 0; q < kQueries; ++q) total = total + distance(q, indexes[q]);
    return total / static_cast<float>(kQueries);
  }
};

// A child process generates the instance and sends its raw bytes back; the parent hashes them,
// splits them into the two arrays and searches for the nearest vectors. On failure the test is
// marked failed and the returned Reference is empty.
Reference reference_instance(const SeedBytes& seed) {
  Reference ref;
  auto child = run_in_child([&](int fd) {
    auto ctx = gantry::CudaContext::create(0);
    // The exit status names the step that failed: 1 the context, 2 the module, 3 the generation, 4
    // reading the vectors back.
    if (!ctx) return 1;
    auto stream = gantry::default_stream(ctx.value());
    auto module = gantry::load_module(ctx.value(), gantry::Ptx::from_file(ZOR_KERNEL_MODULE));
    if (!module) return 2;
    auto made = vector_search::generate_instance(vector_search::Seed(seed), vector_search::Track{kQueries},
                                                 module.value().clone(), stream.clone());
    if (!made) return 3;
    auto database = gantry::memcpy_dtov(stream, made.value().database_vectors);
    auto queries = gantry::memcpy_dtov(stream, made.value().query_vectors);
    if (!database || !queries) return 4;
    // Database first, then queries: the content hash covers the bytes in this order, and the
    // parent splits them by it. The factor 4 is the size of a float.
    std::string bytes(reinterpret_cast<const char*>(database.value().data()), database.value().size() * 4);
    bytes.append(reinterpret_cast<const char*>(queries.value().data()), queries.value().size() * 4);
    write_all(fd, bytes);
    return 0;
  });
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a Reference. Execution goes on, so the lines below must cope with a failed child.
  EXPECT_TRUE(child.ok() && child.value().exited && child.value().status == 0)
      << (child.ok() ? child.value().err : child.error());
  // The two branches differ in value category, so the conditional makes a temporary string, and
  // binding it to a const reference keeps it alive to the end of the function.
  const std::string& bytes = child.ok() ? child.value().records : std::string();
  // (1000 + 10) * 250 * 4 is 1010000 bytes. The copies below rely on this exact size, and a short
  // answer would make them read past the end.
  if (bytes.size() != (kDatabase + kQueries) * kDims * 4) {
    ADD_FAILURE() << "the reference instance has " << bytes.size() << " bytes";
    return ref;
  }
  unsigned char hash[32];
  // No key and a 32-byte result, over the whole of `bytes`: both arrays go into one hash.
  crypto_generichash(hash, 32, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  ref.content_hash = to_hex(hash);
  ref.database.resize(kDatabase * kDims);
  ref.queries.resize(kQueries * kDims);
  std::memcpy(ref.database.data(), bytes.data(), ref.database.size() * 4);
  // The queries start after the 1000000 bytes of the database and fill the last 10000.
  std::memcpy(ref.queries.data(), bytes.data() + ref.database.size() * 4, ref.queries.size() * 4);
  for (uint32_t q = 0; q < kQueries; ++q) {
    float best = std::numeric_limits<float>::infinity();
    uint64_t at = 0;
    for (uint64_t v = 0; v < kDatabase; ++v) {
      float d = ref.distance(q, v);
      // Strictly smaller, so of several vectors at the same distance the lowest index stays, as
      // the comment on `nearest` promises.
      if (d < best) {
        best = d;
        at = v;
      }
    }
    ref.nearest.push_back(at);
    ref.nearest_distance.push_back(best);
  }
  return ref;
}

// Expects success and one JSON value on standard output. After a failure it still returns, with a
// discarded value if the output did not parse, and the message shows the command that was run.
json json_of(const Command& c) {
  EXPECT_EQ(c.status, 0) << describe(c);
  json j = json::parse(c.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << describe(c);
  return j;
}

// `args` brings the seed or nonce options; the command and the track go in front of them and
// --json at the end.
json generate_json(std::vector<std::string> args) {
  args.insert(args.begin(), {"generate", "--track", kTrack});
  args.push_back("--json");
  return json_of(zor(args));
}

// The seed is passed as it is, with no nonce, so it must already be the instance's own, as
// seed_of_nonce() gives it.
json evaluate_json(const std::string& seed, const std::string& solution, bool baseline = false) {
  std::vector<std::string> args = {"evaluate", "--track", kTrack, "--seed", seed, "--solution", solution, "--json"};
  if (baseline) args.push_back("--baseline");
  return json_of(zor(args));
}

std::string solution_text(std::vector<uint64_t> indexes) { return vector_search::write_solution(Solution{indexes}); }

// --- Bad arguments: no GPU work happens ---

TEST(ZorChallengeArguments, BadValuesAreRefusedWithStatus2AndAMessage) {
  const std::string zero_seed(64, '0');
  // Several cases sit right at a limit. 18446744073709551616 is one more than a 64-bit nonce can
  // hold, 171799 is one more than the number its message must name, and shard 2/2 is the first
  // index past the last valid one. The malformed seed is 63 zeros and an 'x', so the bad character
  // is number 64, counted from 1.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"generate", "--track", kTrack}, "--track needs the instance's seed: give --seed HEX64 or --nonce K"},
      {{"generate", "--nonce", "1"}, "--track is required"},
      {{"generate", "--track", kTrack, "--seed", "abc"}, "invalid value \"abc\" for --seed: expected 64 hexadecimal"},
      {{"generate", "--track", kTrack, "--seed", zero_seed.substr(1) + "x"}, "character 64 ('x') is not a hexadecimal"},
      {{"generate", "--track", kTrack, "--nonce", "-1"}, "invalid value \"-1\" for --nonce: a sign is not allowed"},
      {{"generate", "--track", kTrack, "--nonce", "1.5"}, "invalid value \"1.5\" for --nonce"},
      {{"generate", "--track", kTrack, "--nonce", "18446744073709551616"}, "the largest accepted value is 18446744073709551615"},
      {{"generate", "--track", "", "--nonce", "1"}, "invalid value \"\" for --track: "},
      {{"generate", "--track", "query_count", "--nonce", "1"}, "invalid value \"query_count\" for --track: "},
      {{"generate", "--track", "query_count=10,query_count=10", "--nonce", "1"}, "for --track: "},
      {{"generate", "--track", "query_count=171799", "--nonce", "1"}, "171798"},
      {{"generate", "--track", kTrack, "--nonce", "1", "--device", "gpu"}, "invalid value \"gpu\" for --device"},
      {{"evaluate", "--track", kTrack, "--nonce", "1"}, "--solution is required"},
      {{"evaluate", "--track", kTrack, "--nonce", "1", "--solution", "not base64!"}, "invalid value for --solution: "},
      {{"evaluate", "--track", kTrack, "--nonce", "1", "--solution", ""}, "invalid value for --solution: "},
      {{"evaluate", "--track", kTrack, "--nonce", "1", "--solution", "@/nonexistent/s.txt"},
       "cannot read the solution from /nonexistent/s.txt"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--nonce", "1"}, "--seed and --nonce choose the instance of --track, which is missing"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--track", kTrack}, "--track needs the instance's seed"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--track", "query_count=999999", "--nonce", "1"}, "171798"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--save-solution", "/nonexistent/x"}, "--save-solution needs --track"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--fuel-check", "--plain-stream"}, "--fuel-check and --plain-stream exclude each other"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--gpu-fuel-budget", "-5"}, "invalid value \"-5\" for --gpu-fuel-budget"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--gpu-fuel-budget", "5", "--plain-stream"}, "--gpu-fuel-budget needs the fuel-check"},
      {{"run", ZOR_FIXTURE_PLUGIN, "--device", "cpu"}, "invalid value \"cpu\" for --device"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack}, "--nonces is required"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "5..3"}, "the last nonce 3 is below the first 5"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "5"}, "invalid value \"5\" for --nonces"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..x"}, "the last nonce of --nonces"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..3", "--shard", "2/2"},
       "the index must be below the count 2"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..3", "--shard", "0/0"},
       "the count must be at least 1"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..3", "--shard", "1"}, "expected INDEX/COUNT"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..3", "--jobs", "0"}, "--jobs must be at least 1"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..3", "--jobs", "two"}, "for --jobs"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonces", "0..3", "--nonce", "1"}, "--nonce"},
      {{"batch", ZOR_FIXTURE_PLUGIN, "--nonces", "0..3"}, "--track is required"},
      {{"summarize"}, "FILE is required"},
      {{"summarize", "/nonexistent/a.jsonl"}, "cannot read /nonexistent/a.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Command r = zor(c.args);
    // Status 2 stands for a bad argument; failures of the host, such as a module that does not
    // load, give 1 in the tests below.
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    // Standard output must stay empty, so a script that reads it never takes part of a message for
    // a result.
    EXPECT_EQ(r.out, "") << describe(r);
  }
}

TEST(ZorChallengeArguments, SolutionFilesAreReadWithinTheirCapAndTheTimeout) {
  testing_support::ScratchDir dir;
  // Nothing ever opens this pipe for writing, so it neither delivers data nor ends, and the
  // timeout alone can stop the reader.
  const std::string fifo = dir.file("solution");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The cap is the longest text plus two bytes for a line ending, 5497568 + 2 = 5497570, so three
  // extra bytes are the smallest excess. /dev/zero tests the same cap on an input that has no end
  // and no useful size to ask for beforehand.
  const std::string too_long = dir.write("long.txt", std::string(vector_search::kMaxSolutionTextBytes + 3, 'A'));
  struct Case {
    std::vector<std::string> solution;
    std::string message;
  } cases[] = {
      {{"--solution", "@/dev/zero"},
       "zor: cannot read the solution from /dev/zero: it holds more than 5497570 bytes: the longest solution text "
       "(5497568 bytes) and a line ending\n"},
      {{"--solution", "@" + too_long}, "zor: cannot read the solution from " + too_long + ": it holds more than"},
      {{"--solution", "@" + fifo, "--timeout", "1"},
       "zor: cannot read the solution from " + fifo + ": it did not end within 1 s (--timeout)\n"},
      {{"--solution", "@" + fifo, "--timeout", "0"}, "zor: --timeout must be at least 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.solution));
    std::vector<std::string> args = {"evaluate", "--track", kTrack, "--nonce", "1"};
    args.insert(args.end(), c.solution.begin(), c.solution.end());
    Command r = zor(args);
    EXPECT_EQ(r.status, 2) << describe(r);
    // rfind with position 0 matches at the start only: the message has to open standard error,
    // with nothing printed before it.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << describe(r);
    EXPECT_EQ(r.out, "");
  }
}

// --- On the simulated device ---

class ZorChallenge : public ::testing::Test {
 protected:
  // The reference loads the same kernel module as zor, so without that file there would be nothing
  // to compare either.
  void SetUp() override {
    if (!exists(ZOR_SIMDEVICE_DIR "/libcuda.so")) GTEST_SKIP() << "the simulated device is not built";
    if (!exists(ZOR_KERNEL_MODULE)) GTEST_SKIP() << "the kernel module is not built: " ZOR_KERNEL_MODULE;
  }
};

TEST_F(ZorChallenge, GenerateDescribesTheInstanceThisTestMakesItself) {
  const SeedBytes seed = seed_for_nonce({}, 3);
  json j = generate_json({"--nonce", "3"});
  Command text = zor({"generate", "--track", kTrack, "--nonce", "3"});
  ASSERT_EQ(text.status, 0) << describe(text);
  // Made from the seed alone and without running zor, so equal hashes mean that both sides
  // produced the same bytes.
  Reference ref = reference_instance(seed);
  const uint32_t draw = vector_search::instance_draw(vector_search::Seed(seed));
  // The whole output is compared, so the order of the lines and the padding after the labels are
  // fixed here too.
  EXPECT_EQ(text.out, "query_count:     10\n"
                      "dimension_count: 250\n"
                      "database_count:  1000\n"
                      "cluster_count:   2\n"
                      "instance_draw:   " + std::to_string(draw) + "\n"
                      "seed:            " + to_hex(seed) + "\n"
                      "content_hash:    " + ref.content_hash + "\n");
  // Compared as a whole object: a missing member fails, and so does an additional one.
  EXPECT_EQ(j, json({{"query_count", 10},
                     {"dimension_count", 250},
                     {"database_count", 1000},
                     {"cluster_count", 2},
                     {"instance_draw", draw},
                     {"seed", to_hex(seed)},
                     {"content_hash", ref.content_hash}}));
}

TEST_F(ZorChallenge, TheSameSeedGivesTheSameInstanceAndOtherNoncesOthers) {
  json by_nonce = generate_json({"--nonce", "7"});
  // --seed alone names the instance's seed itself, while together with --nonce it is the base from
  // which the seed is derived. Nonce 7 and the seed derived from it must therefore give the same
  // instance.
  json by_seed = generate_json({"--seed", seed_of_nonce(7)});
  EXPECT_EQ(by_nonce, by_seed);
  EXPECT_EQ(generate_json({"--nonce", "7"}), by_nonce);
  std::set<std::string> hashes = {by_nonce["content_hash"].get<std::string>()};
  SeedBytes base{};
  base[31] = 1;
  for (json other : {generate_json({"--nonce", "8"}), generate_json({"--nonce", "7", "--seed", to_hex(base)})}) {
    SCOPED_TRACE(other.dump());
    EXPECT_NE(other["seed"], by_nonce["seed"]);
    hashes.insert(other["content_hash"].get<std::string>());
  }
  // Nonce 7, nonce 8 and nonce 7 on another base: three different contents, not merely three
  // different seeds.
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(generate_json({"--nonce", "7", "--seed", to_hex(base)})["seed"], seed_of_nonce(7, base));
}

TEST_F(ZorChallenge, AnEmptyTrackIsRefusedByTheDriverAsAHostFailure) {
  Command c = zor({"generate", "--track", "query_count=0", "--nonce", "1"});
  // The track passes the argument checks and fails when the instance is made, hence status 1 and
  // not 2.
  EXPECT_EQ(c.status, 1) << describe(c);
  EXPECT_NE(c.err.find("zor: cannot generate the instance query_count=0 with seed " + seed_of_nonce(1) + ": "),
            std::string::npos)
      << describe(c);
}

TEST_F(ZorChallenge, APerfectSolutionScoresTheBaselineWithRecallOne) {
  const std::string seed = seed_of_nonce(11);
  Reference ref = reference_instance(seed_for_nonce({}, 11));
  // The nearest vectors found by the plain loop are submitted as the solution, so zor's own search
  // must arrive at the same average distance.
  json perfect = evaluate_json(seed, solution_text(ref.nearest), /*baseline=*/true);
  EXPECT_EQ(perfect["error"], nullptr) << perfect.dump();
  EXPECT_EQ(perfect["recall_at_1"], 1.0) << perfect.dump();
  EXPECT_EQ(perfect["average_distance"], perfect["baseline_average_distance"]) << perfect.dump();
  // Widening a float to double is exact, so this demands the same float down to the last bit.
  EXPECT_EQ(perfect["average_distance"].get<double>(), static_cast<double>(ref.average(ref.nearest)));

  // Choosing vector 0 for every query: the test's own average and recall.
  const std::vector<uint64_t> zeros(kQueries, 0);
  uint32_t hits = 0;
  // A hit is decided by equal distance and not by equal index, so a tie with the nearest vector
  // counts.
  for (uint32_t q = 0; q < kQueries; ++q) hits += ref.distance(q, 0) == ref.nearest_distance[q] ? 1 : 0;
  json poor = evaluate_json(seed, solution_text(zeros), /*baseline=*/true);
  EXPECT_EQ(poor["average_distance"].get<double>(), static_cast<double>(ref.average(zeros))) << poor.dump();
  EXPECT_EQ(poor["baseline_average_distance"], perfect["baseline_average_distance"]);
  // Ten queries, so one hit would be 0.1 and none 0.
  EXPECT_EQ(poor["recall_at_1"].get<double>(), hits / 10.0) << poor.dump();
  // Strictly greater, which also shows that vector 0 is not the nearest for every query; otherwise
  // this second solution would test nothing new.
  EXPECT_GT(poor["average_distance"].get<double>(), poor["baseline_average_distance"].get<double>());

  Command text = zor({"evaluate", "--track", kTrack, "--seed", seed, "--solution", solution_text(ref.nearest),
                      "--baseline"});
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_NE(text.out.find("recall_at_1:               1\n"), std::string::npos) << describe(text);
  // fmt prints a float with the fewest digits that read back to the same value. Had zor widened it
  // to double before printing, the digits would usually differ.
  EXPECT_NE(text.out.find(fmt::format("average_distance:          {}\n", ref.average(ref.nearest))), std::string::npos) << describe(text);
}

TEST_F(ZorChallenge, SolutionsTheScoringRefusesAreReportedNotFailed) {
  const std::string seed = seed_of_nonce(2);
  // One index too few, one too many, and the right number with 1000, the first index past the
  // database's last vector, 999.
  struct Case {
    std::vector<uint64_t> indexes;
    std::string error;
  } cases[] = {
      {std::vector<uint64_t>(9, 0), "Invalid number of indexes. Expected: 10, Actual: 9"},
      {std::vector<uint64_t>(11, 0), "Invalid number of indexes. Expected: 10, Actual: 11"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 1000}, "Invalid index in solution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    json plain = evaluate_json(seed, solution_text(c.indexes));
    // json_of inside evaluate_json expects status 0: a refused solution is a result with a null
    // distance and an error text. Without --baseline there are no other members.
    EXPECT_EQ(plain, json({{"average_distance", nullptr}, {"error", c.error}}));
    json with_baseline = evaluate_json(seed, solution_text(c.indexes), /*baseline=*/true);
    // The baseline does not depend on the solution, so it is still a number, while the recall has
    // nothing to compare and is null.
    EXPECT_EQ(with_baseline["error"], c.error);
    EXPECT_TRUE(with_baseline["baseline_average_distance"].is_number());
    EXPECT_EQ(with_baseline["recall_at_1"], nullptr);
  }
}

// The fixture saves solutions of all zeros (save), one index short
// (save_short), or all ones and then all zeros (save_twice).
TEST_F(ZorChallenge, RunScoresTheLastSolutionLikeEvaluateDoes) {
  const std::string seed = seed_of_nonce(5);
  const json zeros = evaluate_json(seed, solution_text(std::vector<uint64_t>(kQueries, 0)));
  const json ones = evaluate_json(seed, solution_text(std::vector<uint64_t>(kQueries, 1)));
  ASSERT_TRUE(zeros["average_distance"].is_number());
  // Needed for save_twice: if both solutions scored alike, a run that wrongly scored the first one
  // would still pass.
  ASSERT_NE(zeros["average_distance"], ones["average_distance"]);
  const json instance = generate_json({"--nonce", "5"});
  // save_twice saves the ones first and the zeros last, so the score of the zeros is the right
  // one. A short solution gives a null score with an error, and a run that saves nothing gives
  // null for both.
  struct Case {
    const char* mode;
    uint64_t saved;
    json score;
    json evaluation_error;
  } cases[] = {
      {"save", 1, zeros["average_distance"], nullptr},
      {"save_twice", 2, zeros["average_distance"], nullptr},
      {"save_short", 1, nullptr, "Invalid number of indexes. Expected: 10, Actual: 9"},
      {"nothing", 0, nullptr, nullptr},
      {"save error", 1, zeros["average_distance"], nullptr},  // an error result is still scored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is passed as the hyperparameters, which is how the fixture is told what to save.
    json j = run_json({ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonce", "5", "--hyperparameters", c.mode});
    EXPECT_EQ(j["outcome"], "completed") << j.dump(2);
    EXPECT_EQ(j["solutions_saved"], c.saved) << j.dump(2);
    EXPECT_EQ(j["score"], c.score) << j.dump(2);
    EXPECT_EQ(j["evaluation_error"], c.evaluation_error) << j.dump(2);
    EXPECT_EQ(j["instance"], instance) << j.dump(2);
    EXPECT_TRUE(j["entry_point_seconds"].is_number()) << j.dump(2);
    // Today's fields are all still there.
    for (const char* key : {"outcome_text", "plugin", "fuel_budget", "fuel_used", "signature", "memory", "gpu",
                            "rounds", "stdout", "stderr"}) {
      EXPECT_TRUE(j.contains(key)) << key;
    }
  }
  // Without a track there is no instance to score against, so instance and score are null, but the
  // saved solution is still counted.
  json untracked = run_json({ZOR_FIXTURE_PLUGIN, "--hyperparameters", "save"});
  EXPECT_EQ(untracked["instance"], nullptr);
  EXPECT_EQ(untracked["score"], nullptr);
  EXPECT_EQ(untracked["solutions_saved"], 1);
}

TEST_F(ZorChallenge, ASavedSolutionFileIsWhatEvaluateReads) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/solution.txt";
  json run = run_json({ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonce", "9", "--hyperparameters", "save_twice",
                       "--save-solution", file});
  ASSERT_TRUE(run["score"].is_number()) << run.dump(2);
  // Of the two solutions saved, the file holds the last one alone, followed by a newline that
  // evaluate must accept when it reads the file back.
  EXPECT_EQ(read_file(file), solution_text(std::vector<uint64_t>(kQueries, 0)) + "\n");
  json again = json_of(zor({"evaluate", "--track", kTrack, "--nonce", "9", "--solution", "@" + file, "--json"}));
  // Scoring inside a run and scoring from the file must agree exactly, not just closely.
  EXPECT_EQ(again["average_distance"], run["score"]);

  // Nothing saved: nothing written, and said so.
  const std::string none = dir + "/none.txt";
  Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonce", "9", "--save-solution", none});
  // Nothing to save is not a failure: the status stays 0 and the notice goes to standard error.
  EXPECT_EQ(c.status, 0) << describe(c);
  EXPECT_NE(c.err.find("no solution was saved, so " + none + " was not written"), std::string::npos) << describe(c);
  EXPECT_FALSE(exists(none.c_str()));
  std::filesystem::remove_all(dir);
}

TEST_F(ZorChallenge, GenerationIsNotChargedToTheCallAndScoringIgnoresTheGpuBudget) {
  // With a fuel-check stream, generation's two launches each add to the
  // module's total; the round starts from 0, and the fixture launches
  // nothing. A budget of 0 would stop any launch, scoring's included.
  json j = run_json({ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonce", "4", "--hyperparameters", "save", "--fuel-check",
                     "--gpu-fuel-budget", "0"});
  EXPECT_EQ(j["outcome"], "completed") << j.dump(2);
  EXPECT_EQ(j["gpu_fuel_total"], 0) << j.dump(2);
  EXPECT_TRUE(j["score"].is_number()) << j.dump(2);
  EXPECT_EQ(j["evaluation_error"], nullptr) << j.dump(2);
  // Rounds after the first start from 0 too, unless the counters are kept.
  json repeated = run_json({ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--nonce", "4", "--hyperparameters", "save",
                            "--gpu-fuel-budget", "0", "--repeat", "2", "--keep-counters"});
  ASSERT_EQ(repeated["rounds"].size(), 2u) << repeated.dump(2);
  // With --keep-counters the second round would carry on from whatever the first left behind, so 0
  // in both rounds shows that neither generation nor the first round's scoring is counted.
  for (const json& round : repeated["rounds"]) {
    EXPECT_EQ(round["gpu_fuel_total"], 0) << repeated.dump(2);
    EXPECT_TRUE(round["score"].is_number()) << repeated.dump(2);
  }
}

TEST_F(ZorChallenge, AGpuBudgetNeedsAModuleThatHasOne) {
  // Looked for beside the challenge's module. It serves as a module that loads but has no budget
  // global, and the test is skipped where it was not built.
  const std::string module = (std::filesystem::path(ZOR_KERNEL_MODULE).parent_path() / "test_kernels.so").string();
  if (!exists(module.c_str())) GTEST_SKIP() << "no " << module;
  Command c = zor({"run", ZOR_FIXTURE_PLUGIN, "--module", module, "--gpu-fuel-budget", "10"});
  // The arguments are valid in themselves; the lack shows once the module is loaded, so the status
  // is 1.
  EXPECT_EQ(c.status, 1) << describe(c);
  EXPECT_NE(c.err.find("the kernel module " + module + " has no 8-byte global gpu_fuel_budget"), std::string::npos)
      << describe(c);
}

TEST_F(ZorChallenge, ShardsOfABatchSummarizeToTheWholeBatch) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  // A base other than the default, so the seeds checked below are right only if --seed reaches
  // each run of the batch.
  SeedBytes base{};
  base[0] = 0xab;
  // Both ends of 3..6 belong to the range, which makes four runs. The whole batch and the two
  // shards share these arguments, so their results can be compared.
  const std::vector<std::string> common = {"batch",   ZOR_FIXTURE_PLUGIN, "--track", kTrack, "--seed",
                                           to_hex(base), "--hyperparameters", "save", "--nonces", "3..6"};
  auto batch = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return zor(args);
  };
  Command whole = batch({"--jobs", "2"});
  ASSERT_EQ(whole.status, 0) << describe(whole);
  EXPECT_EQ(whole.err, "") << "no progress bar when standard error is no terminal";
  std::istringstream lines(whole.out);
  std::vector<json> runs;
  for (std::string line; std::getline(lines, line);) runs.push_back(json::parse(line));
  // Four runs and the summary, which comes last.
  ASSERT_EQ(runs.size(), 5u) << whole.out;
  std::set<uint64_t> nonces;
  // `i + 1` leaves out the summary line. The nonces go into a set because two jobs may finish in
  // either order.
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const json& r = runs[i];
    SCOPED_TRACE(r.dump());
    const uint64_t nonce = r["nonce"].get<uint64_t>();
    nonces.insert(nonce);
    EXPECT_EQ(r["instance"]["seed"], seed_of_nonce(nonce, base));
    EXPECT_EQ(r["outcome"], "completed");
    // The fixture's "save" mode saves all zeros, so evaluate with that solution and the run's own
    // seed must give the same score.
    EXPECT_EQ(r["score"], evaluate_json(seed_of_nonce(nonce, base), solution_text(std::vector<uint64_t>(kQueries, 0)))
                              ["average_distance"]);
  }
  EXPECT_EQ(nonces, (std::set<uint64_t>{3, 4, 5, 6}));
  const json summary = runs.back();
  EXPECT_EQ(summary["summary"]["runs"], 4);
  EXPECT_EQ(summary["summary"]["scored"], 4);
  // The runs all cost the same, so the median is the cost of a single call.
  EXPECT_EQ(summary["summary"]["fuel_used"]["median"], fixture::kFixtureCallCost);

  for (int shard = 0; shard < 2; ++shard) {
    Command part = batch({"--shard", std::to_string(shard) + "/2"});
    ASSERT_EQ(part.status, 0) << describe(part);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // summarize reads it.
    std::ofstream(dir + "/shard" + std::to_string(shard) + ".jsonl") << part.out;
  }
  Command merged = zor({"summarize", dir + "/shard0.jsonl", dir + "/shard1.jsonl", "--json"});
  ASSERT_EQ(merged.status, 0) << describe(merged);
  // Neither the split into shards nor the number of jobs may show in the result: the merged
  // summary equals the one from the whole batch, member for member.
  EXPECT_EQ(json::parse(merged.out), summary);
  Command text = zor({"summarize", dir + "/shard1.jsonl", dir + "/shard0.jsonl"});
  EXPECT_NE(text.out.find("runs:              4\n"), std::string::npos) << describe(text);

  // The same shard twice, and a line that is no run, are refused.
  Command twice = zor({"summarize", dir + "/shard0.jsonl", dir + "/shard0.jsonl"});
  EXPECT_EQ(twice.status, 2) << describe(twice);
  // Giving one file twice stands for a shard counted twice. The message names both places, which
  // here are the same line of the same file.
  EXPECT_NE(twice.err.find("has two runs: " + dir + "/shard0.jsonl:1 and " + dir + "/shard0.jsonl:1"),
            std::string::npos)
      << describe(twice);
  std::ofstream(dir + "/bad.jsonl") << "{\"nonce\": 1}\nnot json\n";
  Command bad = zor({"summarize", dir + "/bad.jsonl"});
  EXPECT_EQ(bad.status, 2) << describe(bad);
  // Lines are counted from 1. The first line is an object, so the complaint is about the second.
  EXPECT_NE(bad.err.find(dir + "/bad.jsonl:2: not a JSON object"), std::string::npos) << describe(bad);
  std::filesystem::remove_all(dir);
}

TEST_F(ZorChallenge, BatchRunsThatFailOnTheHostAreLinesAndMakeStatus1) {
  Command c = zor({"batch", "/nonexistent/libp.so", "--track", kTrack, "--nonces", "0..1"});
  // A run that fails on the host does not stop the batch: every nonce still gets its line and the
  // summary follows, but the status becomes 1.
  EXPECT_EQ(c.status, 1) << describe(c);
  std::istringstream lines(c.out);
  std::vector<json> runs;
  for (std::string line; std::getline(lines, line);) runs.push_back(json::parse(line));
  ASSERT_EQ(runs.size(), 3u) << describe(c);
  EXPECT_EQ(runs[0]["outcome"], "host_failure");
  EXPECT_NE(runs[0]["error"].get<std::string>().find("cannot load plug-in /nonexistent/libp.so"), std::string::npos);
  // Both runs failed with the same text, so the summary has one entry for it and not two.
  EXPECT_EQ(runs[2]["summary"]["errors"].size(), 1u) << runs[2].dump();
  EXPECT_EQ(runs[2]["summary"]["completed"], 0);
}

TEST_F(ZorChallenge, TheSimulatedDeviceIsFoundWithoutALoaderPath) {
  // Without the loader path zor has to start itself again to find the simulated driver, and under
  // an emulator that second start would not work.
  if (!emulator_prefix().empty()) GTEST_SKIP() << "an emulator does not follow zor's restart";
  Command c = zor_without_loader_path({"generate", "--track", kTrack, "--nonce", "7", "--json"});
  ASSERT_EQ(c.status, 0) << describe(c);
  // The restart must be invisible in the result: same arguments, same instance as with the loader
  // path set.
  EXPECT_EQ(json::parse(c.out), generate_json({"--nonce", "7"}));
}

}  // namespace
}  // namespace zor::host
