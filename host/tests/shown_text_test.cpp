// Showing bytes from outside: replaced for people, lossless in JSON.
#include "host/src/shown_text.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace zor::host {
namespace {

using ordered = nlohmann::ordered_json;

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

TEST(ShownText, InvalidSequencesAreReplacedAndValidTextIsUnchanged) {
  EXPECT_EQ(shown("plain é"), "plain é");
  EXPECT_EQ(shown("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(is_utf8("é"));
  EXPECT_FALSE(is_utf8("\xc3"));
  EXPECT_EQ(base64("\xff"), "/w==");
  EXPECT_EQ(base64(""), "");
}

TEST(ShownText, JsonCarriesTheExactBytesBesideEveryInvalidString) {
  const std::string bad = "x\xff\xfey";
  const ordered in = {{"plugin", bad},
                      {"fine", "é"},
                      {"rounds", ordered::array({ordered{{"errors", ordered::array({nullptr, bad, "ok"})}}})},
                      {"list", ordered::array({"ok", "also ok"})},
                      {"n", 3}};
  const ordered out = with_exact_bytes(in);
  // Valid: untouched, and nothing added beside.
  EXPECT_EQ(out["fine"], "é");
  EXPECT_FALSE(out.contains("fine_base64"));
  EXPECT_FALSE(out.contains("list_base64"));
  EXPECT_EQ(out["n"], 3);
  // Invalid: replaced, with the exact bytes beside.
  EXPECT_EQ(out["plugin"], shown(bad));
  EXPECT_EQ(unbase64(out["plugin_base64"].get<std::string>()), bad);
  const ordered& round = out["rounds"][0];
  EXPECT_EQ(round["errors"], ordered::array({nullptr, shown(bad), "ok"}));
  ASSERT_TRUE(round["errors_base64"].is_array());
  EXPECT_EQ(round["errors_base64"].size(), 3u);
  EXPECT_TRUE(round["errors_base64"][0].is_null());
  EXPECT_EQ(unbase64(round["errors_base64"][1].get<std::string>()), bad);
  EXPECT_TRUE(round["errors_base64"][2].is_null());
  // The member beside comes right after its text.
  auto it = out.begin();
  EXPECT_EQ(it.key(), "plugin");
  EXPECT_EQ((++it).key(), "plugin_base64");
  // And the whole can be dumped and read by any JSON reader.
  EXPECT_EQ(ordered::parse(dump_json(in)), out);
}

}  // namespace
}  // namespace zor::host
