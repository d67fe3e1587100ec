// Every text zor takes from outside, as bytes that are not UTF-8: paths,
// file contents, what a plug-in writes and the errors it returns. zor must
// neither abort nor lose them: messages and readable reports show them with
// invalid sequences replaced, JSON carries the exact bytes in a "_base64"
// member beside the text (shown_text.h), and the exit status is the one the
// same input would have in UTF-8.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "challenges/src/vector_search/text_forms.h"
#include "host/src/shown_text.h"
#include "host/tests/cli_helpers.h"
#include "host/tests/fixture_plugin.h"
#include "host/tests/test_support.h"

namespace zor::host {
namespace {

using namespace zor::host::cli;
using testing_support::ScratchDir;

// U+FFFD, what an invalid sequence is shown as.
constexpr const char* kReplacement = "\xef\xbf\xbd";

// Decodes standard base64 for comparison with the expected bytes. A value of the wrong kind comes
// back as a bracketed text that says what was found, so the caller's EXPECT_EQ fails and prints it
// instead of an exception ending the test.
std::string unbase64(const json& text) {
  if (!text.is_string()) return "(not a string: " + text.dump() + ")";
  const std::string s = text.get<std::string>();
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough; `length` then cuts it to what was decoded.
  std::string out(s.size(), '\0');
  size_t length = 0;
  // The first nullptr means that no characters are skipped, the second that the text must be
  // base64 to its end: trailing characters make the call fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "(not base64: " + s + ")";
  }
  out.resize(length);
  return out;
}

// nlohmann's writer refuses a string that is not UTF-8.
bool valid_utf8(const std::string& s) {
  // dump() throws type_error on invalid UTF-8 because its default error handler is the strict one;
  // the replace or ignore handlers would make this check pass for any string.
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// zor's JSON output: one object (pretty-printed over several lines), or
// one object per line. A line that is not JSON (or not UTF-8) is discarded.
std::vector<json> json_lines(const std::string& out) {
  // Exceptions are off in both parses, so bad input gives a discarded value. Two or more objects
  // in a row are not one JSON text, which is what sends batch output on to the loop below.
  json whole = json::parse(out, nullptr, false);
  if (!whole.is_discarded()) return {whole};
  std::vector<json> lines;
  std::istringstream in(out);
  // A line that does not parse stays in the vector as a discarded value, so the caller can see it
  // and fail. Empty output gives an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

class ZorBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so a build without the simulated
    // device or the kernel module reports skipped tests and not failed ones.
    if (!exists(ZOR_SIMDEVICE_DIR "/libcuda.so")) GTEST_SKIP() << "the simulated device is not built";
    if (!exists(ZOR_KERNEL_MODULE)) GTEST_SKIP() << "the kernel module is not built: " ZOR_KERNEL_MODULE;
  }
};

// Sets up files whose names or contents are not UTF-8, then runs one table of zor commands over
// them. Names and contents are mostly tried apart, a strange name with plain contents or the
// reverse, so a failing case points to one of the two.
TEST_F(ZorBytes, EveryTextFromOutsideIsCarriedAsBytesAndShownSafely) {
  ScratchDir dir;
  // The link gives the real fixture plug-in a name with two invalid bytes, so loading succeeds and
  // the path is the one unusual thing about the run.
  const std::string plugin = dir.file("lib\xff\xfe.so");
  ASSERT_EQ(::symlink(ZOR_FIXTURE_PLUGIN, plugin.c_str()), 0);
  const std::string missing_plugin = "/nonexistent/lib\xff.so";
  // Here 0xc3 opens a two-byte sequence and '(' does not continue it, which is a different kind of
  // invalid text from a lone 0xff.
  const std::string module = dir.file("k\xc3(.so");
  ASSERT_EQ(::symlink(ZOR_KERNEL_MODULE, module.c_str()), 0);
  const std::string missing_module = dir.file("none\xff.so");
  const std::string hyper_name = dir.write("h\xff.txt", "error");
  const std::string hyper_bytes = dir.write("bytes.txt", "chatty \xff\xfe\xc0");
  // Ten indexes, to match query_count=10 in `track`; another count would be refused by the
  // scoring.
  const std::string solution = vector_search::write_solution(vector_search::Solution{std::vector<uint64_t>(10, 0)});
  const std::string solution_name = dir.write("s\xff.txt", solution + "\n");
  const std::string solution_bytes = dir.write("bad_solution.txt", "\xff\xfe\n");
  const std::string batch_lines = dir.write(
      "runs\xff.jsonl", "{\"nonce\":1,\"outcome\":\"completed\",\"success\":true,\"error\":null,\"fuel_used\":5}\n");
  // Well-formed JSON apart from the raw 0xff inside the string, so that byte is the reason for the
  // refusal.
  const std::string bad_lines = dir.write("bad.jsonl", "{\"nonce\":1,\"error\":\"\xff\"}\n");
  const std::vector<std::string> track = {"--track", "query_count=10", "--nonce", "1"};
  auto with_track = [&](std::vector<std::string> args) {
    args.insert(args.end(), track.begin(), track.end());
    return args;
  };

  // An empty err_has or out_has is not checked at all; it does not demand empty output. check_json
  // may be left out, and the output is then not parsed.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err_has;  // a piece of standard error ("" for nothing)
    std::string out_has;  // a piece of standard output
    std::function<void(const std::vector<json>&)> check_json = nullptr;  // JSON output only
  };
  // The cases for missing_plugin spell out the replacement character, which pins the visible form;
  // most others compute it with shown(). In the plug-in output case, sizeof minus 2 leaves out the
  // terminating NUL and the character before it, and the rest must follow the "  | " prefix.
  const Case cases[] = {
      // --- zor run ---
      {"run: missing plug-in", {"run", missing_plugin}, 1,
       std::string("zor: cannot load plug-in /nonexistent/lib") + kReplacement + ".so: No such file or directory\n",
       ""},
      {"run: plug-in path, text", {"run", plugin}, 0, "", std::string("plug-in:        ") + shown(plugin) + "\n"},
      {"run: plug-in path, JSON", {"run", plugin, "--json"}, 0, "", "",
       [&](const std::vector<json>& j) {
         // A completed run proves that the plug-in was loaded through its real path and not
         // through the shown form, which names no file.
         EXPECT_EQ(j[0]["outcome"], "completed");
         EXPECT_EQ(unbase64(j[0]["plugin_base64"]), plugin);
       }},
      {"run: missing module", {"run", ZOR_FIXTURE_PLUGIN, "--module", missing_module}, 1,
       "zor: cannot load the kernel module " + shown(missing_module) + ": No such file or directory\n", ""},
      {"run: module path", {"run", ZOR_FIXTURE_PLUGIN, "--module", module, "--json"}, 0, "", "",
       [](const std::vector<json>& j) { EXPECT_EQ(j[0]["outcome"], "completed"); }},
      {"run: hyperparameter file name", {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "@" + hyper_name, "--json"}, 0,
       "", "", [](const std::vector<json>& j) { EXPECT_EQ(j[0]["error"], "fixture error"); }},
      {"run: missing hyperparameter file",
       {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "@" + dir.file("no\xff.json")}, 2,
       "zor: cannot read hyperparameters from " + shown(dir.file("no\xff.json")) + ": No such file", ""},
      {"run: hyperparameter bytes", {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "@" + hyper_bytes, "--json"}, 0,
       "", "", [](const std::vector<json>& j) { EXPECT_EQ(j[0]["stdout"], "fixture says hello\nsecond line\n"); }},
      {"run: plug-in output, text", {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "bad_utf8_output"}, 0, "",
       "  | " + shown(std::string(fixture::kFixtureBadStdout, sizeof fixture::kFixtureBadStdout - 2))},
      {"run: plug-in output, JSON", {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "bad_utf8_output", "--json"}, 0,
       "", "",
       [](const std::vector<json>& j) {
         EXPECT_EQ(unbase64(j[0]["stdout_base64"]), fixture::kFixtureBadStdout);
         EXPECT_EQ(unbase64(j[0]["stderr_base64"]), fixture::kFixtureBadStderr);
       }},
      {"run: error text, text", {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "bad_utf8_error"}, 0, "",
       "error:          " + shown(fixture::kFixtureBadErrorText) + "\n"},
      {"run: error text, JSON", {"run", ZOR_FIXTURE_PLUGIN, "--hyperparameters", "bad_utf8_error", "--json"}, 0, "", "",
       [](const std::vector<json>& j) {
         EXPECT_EQ(j[0]["outcome"], "completed");
         EXPECT_EQ(j[0]["fuel_used"], fixture::kFixtureCallCost) << "every figure is kept";
         EXPECT_EQ(unbase64(j[0]["error_base64"]), fixture::kFixtureBadErrorText);
         // The round's errors have a base64 list of their own beside the run's single error, and
         // both must hold the exact bytes.
         EXPECT_EQ(unbase64(j[0]["rounds"][0]["errors_base64"][0]), fixture::kFixtureBadErrorText);
       }},
      // --- zor batch ---
      {"batch: plug-in path",
       {"batch", plugin, "--track", "query_count=10", "--nonces", "0..1", "--hyperparameters", "bad_utf8_error"},
       0, "", "",
       [&](const std::vector<json>& lines) {
         // Nonces 0..1 give two runs and a summary line. An ASSERT in this lambda leaves just the
         // lambda, but that is enough to protect the indexing below.
         ASSERT_EQ(lines.size(), 3u);
         EXPECT_EQ(unbase64(lines[0]["plugin_base64"]), plugin);
         EXPECT_EQ(unbase64(lines[1]["error_base64"]), fixture::kFixtureBadErrorText);
         // A JSON member name must be UTF-8 too, so the summary counts errors under their shown
         // text; both runs returned it, hence 2.
         EXPECT_EQ(lines[2]["summary"]["errors"][shown(fixture::kFixtureBadErrorText)], 2);
       }},
      {"batch: missing plug-in", {"batch", missing_plugin, "--track", "query_count=10", "--nonces", "0..0"}, 1, "", "",
       [&](const std::vector<json>& lines) {
         ASSERT_EQ(lines.size(), 2u);
         EXPECT_EQ(lines[0]["outcome"], "host_failure");
         // The decoded message holds the raw 0xff of the path, where the text beside it has the
         // replacement character.
         EXPECT_EQ(unbase64(lines[0]["error_base64"]), "cannot load plug-in " + missing_plugin + ": No such file or directory");
       }},
      // --- zor generate ---
      {"generate: module path", with_track({"generate", "--module", module, "--json"}), 0, "", "",
       [](const std::vector<json>& j) { EXPECT_EQ(j[0]["query_count"], 10); }},
      {"generate: missing module", with_track({"generate", "--module", missing_module}), 1,
       "zor: cannot load the kernel module " + shown(missing_module), ""},
      // --- zor evaluate ---
      {"evaluate: solution file name", with_track({"evaluate", "--solution", "@" + solution_name, "--json"}), 0, "", "",
       [](const std::vector<json>& j) { EXPECT_TRUE(j[0]["average_distance"].is_number()); }},
      {"evaluate: missing solution file", with_track({"evaluate", "--solution", "@" + dir.file("no\xff.txt")}), 2,
       "zor: cannot read the solution from " + shown(dir.file("no\xff.txt")) + ": No such file", ""},
      {"evaluate: solution bytes", with_track({"evaluate", "--solution", "@" + solution_bytes}), 2,
       "zor: invalid value for --solution: ", ""},
      {"evaluate: solution text bytes", with_track({"evaluate", "--solution", "\xff\xfe"}), 2,
       "zor: invalid value for --solution: ", ""},
      // --- zor help ---
      {"help: missing plug-in", {"help", missing_plugin}, 1,
       std::string("zor: cannot load plug-in /nonexistent/lib") + kReplacement + ".so", ""},
      {"help: plug-in path", {"help", plugin}, 0, "", fixture::kFixtureHelpText},
      // --- zor summarize ---
      {"summarize: file name", {"summarize", batch_lines, "--json"}, 0, "", "",
       [](const std::vector<json>& j) { EXPECT_EQ(j[0]["summary"]["runs"], 1); }},
      {"summarize: missing file", {"summarize", dir.file("no\xff.jsonl")}, 2,
       "zor: cannot read " + shown(dir.file("no\xff.jsonl")), ""},
      {"summarize: line bytes", {"summarize", bad_lines}, 2, "zor: " + bad_lines + ":1: not a JSON object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command r = zor(c.args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    // Checked for every case, whatever else it expects: neither stream may let an invalid sequence
    // through.
    EXPECT_TRUE(valid_utf8(r.err)) << "standard error shows bytes as they are:\n" << describe(r);
    EXPECT_TRUE(valid_utf8(r.out)) << "standard output shows bytes as they are:\n" << describe(r);
    if (!c.err_has.empty()) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
    if (!c.out_has.empty()) EXPECT_NE(r.out.find(c.out_has), std::string::npos) << describe(r);
    if (c.check_json) {
      std::vector<json> lines = json_lines(r.out);
      ASSERT_FALSE(lines.empty()) << describe(r);
      // An ASSERT here ends the whole test, so the cases after a failing one do not run.
      for (const json& line : lines) ASSERT_FALSE(line.is_discarded()) << describe(r);
      c.check_json(lines);
    }
  }
}

TEST_F(ZorBytes, HelpTextIsThePlugInsBytesAsTheyAre) {
  ::setenv("ZOR_FIXTURE_HELP", "bad_utf8", 1);
  // The variable is set around this one command and reaches the plug-in through the inherited
  // environment; left set, it would change the help text in later tests.
  Command c = zor({"help", ZOR_FIXTURE_PLUGIN});
  ::unsetenv("ZOR_FIXTURE_HELP");
  EXPECT_EQ(c.status, 0) << describe(c);
  // Help is the exception to the rule of the table above: standard output gets the invalid bytes
  // unchanged, with no replacement characters.
  EXPECT_EQ(c.out, fixture::kFixtureBadStdout);
  EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace zor::host
