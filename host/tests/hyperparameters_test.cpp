#include "host/src/hyperparameters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace zor::host {
namespace {

TEST(HyperparameterRecord, NoTextIsTheCapacityMarkerAlone) {
  abi::HyperparameterText r = make_hyperparameter_record(std::nullopt);
  EXPECT_EQ(r.capacity, uint64_t{1} << 63);
}

TEST(HyperparameterRecord, EmptyTextHasCapacityZeroAndNoBufferToFree) {
  abi::HyperparameterText r = make_hyperparameter_record(std::string());
  EXPECT_EQ(r.capacity, 0u);
  EXPECT_EQ(r.length, 0u);
  EXPECT_NE(r.data, nullptr);
  discard_hyperparameter_record(r);  // must not free anything
}

TEST(HyperparameterRecord, TextIsCopiedIntoAnAllocatedBufferOfItsLength) {
  std::string text = "{\"a\": 1}\n\t";
  abi::HyperparameterText r = make_hyperparameter_record(text);
  ASSERT_EQ(r.capacity, text.size());
  ASSERT_EQ(r.length, text.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), r.length), text);
  EXPECT_NE(static_cast<void*>(r.data), static_cast<const void*>(text.data()));
  discard_hyperparameter_record(r);
  EXPECT_EQ(r.capacity, uint64_t{1} << 63);
}

TEST(HyperparameterArgument, TextPassesThroughUncheckedAndAtFileIsRead) {
  EXPECT_EQ(resolve_hyperparameter_argument("{\"k\":2}").value(), "{\"k\":2}");
  EXPECT_EQ(resolve_hyperparameter_argument("not json").value(), "not json");
  EXPECT_EQ(resolve_hyperparameter_argument("").value(), "");

  std::string path = ::testing::TempDir() + "zor_hyper.json";
  std::string contents("{\"x\": [1, 2]}\n\0tail", 19);  // bytes kept as they are
  std::ofstream(path, std::ios::binary) << contents;
  EXPECT_EQ(resolve_hyperparameter_argument("@" + path).value(), contents);

  std::string empty = ::testing::TempDir() + "zor_hyper_empty.json";
  std::ofstream(empty, std::ios::binary).close();
  EXPECT_EQ(resolve_hyperparameter_argument("@" + empty).value(), "");
}

TEST(HyperparameterArgument, UnreadableFilesAreErrorsNamingTheFile) {
  struct Case {
    std::string argument;
    std::string expected;
  } cases[] = {
      {"@/nonexistent/hyper.json", "cannot read hyperparameters from /nonexistent/hyper.json: No such file"},
      {"@" + ::testing::TempDir(), "Is a directory"},
      {"@", "no file name after @"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto r = resolve_hyperparameter_argument(c.argument);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace zor::host
