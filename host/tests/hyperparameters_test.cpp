/*
 * Checks the two stages hyperparameter text goes through: resolving the command-line argument,
 * either literal text or @file, into bytes under a size cap and an optional time limit, and
 * packing those bytes into the record a plug-in receives. The record tests cover its three forms,
 * which are no text, empty text and an owned copy, and how each is discarded. The argument tests
 * need real files, a directory, a FIFO and a device, because the limits must hold for sources that
 * never end.
 */
#include "host/src/hyperparameters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host/tests/test_support.h"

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
  // The pointer is non-null although it owns nothing, so capacity, not data, tells whether there
  // is a buffer to free.
  EXPECT_NE(r.data, nullptr);
  discard_hyperparameter_record(r);  // must not free anything
}

TEST(HyperparameterRecord, TextIsCopiedIntoAnAllocatedBufferOfItsLength) {
  std::string text = "{\"a\": 1}\n\t";
  abi::HyperparameterText r = make_hyperparameter_record(text);
  // These sizes are asserted, not just expected, because the next check reads r.length bytes from
  // r.data.
  ASSERT_EQ(r.capacity, text.size());
  ASSERT_EQ(r.length, text.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), r.length), text);
  EXPECT_NE(static_cast<void*>(r.data), static_cast<const void*>(text.data()));
  discard_hyperparameter_record(r);
  // Discarding puts the record back in the no-text form, so it no longer claims a buffer.
  EXPECT_EQ(r.capacity, uint64_t{1} << 63);
}

// The default size cap with no time limit.
const ReadLimits kLimits{kDefaultMaxHyperparameterBytes, std::nullopt};

TEST(HyperparameterArgument, TextPassesThroughUncheckedAndAtFileIsRead) {
  EXPECT_EQ(resolve_hyperparameter_argument("{\"k\":2}", kLimits).value(), "{\"k\":2}");
  EXPECT_EQ(resolve_hyperparameter_argument("not json", kLimits).value(), "not json");
  EXPECT_EQ(resolve_hyperparameter_argument("", kLimits).value(), "");

  testing_support::ScratchDir dir;
  // Bytes are kept as they are, NUL and invalid UTF-8 included, and so is
  // a file name that is not UTF-8.
  const std::string contents("{\"x\": [1, 2]}\n\0tail \xff\xfe", 22);
  // The explicit length of 22 above keeps the bytes after the NUL, which would otherwise end the
  // string.
  const std::string path = dir.write("h\xff.json", contents);
  EXPECT_EQ(resolve_hyperparameter_argument("@" + path, kLimits).value(), contents);
  EXPECT_EQ(resolve_hyperparameter_argument("@" + dir.write("empty.json", ""), kLimits).value(), "");
}

TEST(HyperparameterArgument, UnreadableOrOversizedTextsAreErrorsNamingTheFileAndTheOption) {
  testing_support::ScratchDir dir;
  const std::string ten = dir.write("ten.json", "0123456789");
  // Nothing opens this FIFO for writing, so only the 200 ms limit can end the attempt to read it.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string argument;
    ReadLimits limits;
    // Only a part of the message, found by substring search; the directory case, for one, gives
    // just the system's reason.
    std::string expected;
  } cases[] = {
      {"@/nonexistent/hyper.json", kLimits,
       "cannot read hyperparameters from /nonexistent/hyper.json: No such file or directory"},
      {"@" + dir.path(), kLimits, "Is a directory"},
      {"@", kLimits, "no file name after @"},
      {"@" + ten, {9, std::nullopt},
       "cannot read hyperparameters from " + ten + ": it holds more than 9 bytes (--max-hyperparameter-bytes)"},
      {"0123456789", {9, std::nullopt}, "the hyperparameter text holds 10 bytes, more than 9 (--max-hyperparameter-bytes)"},
      {"@/dev/zero", {1000, std::nullopt}, "it holds more than 1000 bytes (--max-hyperparameter-bytes)"},
      {"@" + fifo, {1000, std::chrono::milliseconds(200)},
       "cannot read hyperparameters from " + fifo + ": it did not end within 200 ms (--timeout)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto r = resolve_hyperparameter_argument(c.argument, c.limits);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
  }
  // Exactly the cap is accepted.
  EXPECT_EQ(resolve_hyperparameter_argument("@" + ten, {10, std::nullopt}).value(), "0123456789");
}

}  // namespace
}  // namespace zor::host
