// The record form between a child and zor: every byte comes back.
#include "host/src/child_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace zor::host::protocol {
namespace {

using ordered = nlohmann::ordered_json;

// Starts with NUL and ends with 0xff. The counter is an int because an unsigned char would wrap
// from 255 to 0 and the loop would never end.
std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// What a Sender writes, read back through a pipe.
std::string sent(const std::function<void(Sender&)>& send) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    // Writing finishes before reading starts, on one thread, so what `send` writes must fit in the
    // pipe's buffer; more would block here.
    Sender out(fds[1]);
    send(out);
  }
  ::close(fds[1]);
  std::string bytes;
  char buffer[4096];
  // read returns 0 at the end because the write end is closed by now; with it open the loop would
  // wait for more.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  return bytes;
}

TEST(ChildProtocol, EveryByteOfEveryTextComesBackAndTheLineIsAscii) {
  const std::string bytes = every_byte();
  // The 256 bytes stand as a value, as a member name and inside a nested array. "\xc3\xa9" is
  // already UTF-8 and must come back as those two bytes; UINT64_MAX would change if it passed
  // through a double.
  const ordered fields = {{"message", bytes},
                          {bytes, {{"nested", ordered::array({bytes, nullptr, 7, "\xc3\xa9"})}}},
                          {"number", UINT64_MAX}};
  const std::string line = sent([&](Sender& out) { EXPECT_TRUE(out.send(Kind::kRound, fields)); });
  // Plain char may be signed; 0xff would then be -1 and pass the comparison without the cast.
  for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "a byte above ASCII on the wire";
  EXPECT_EQ(line.rfind("{\"kind\":\"round\",", 0), 0u) << line;
  const auto records = read_records(line);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, Kind::kRound);
  EXPECT_EQ(records[0].fields, fields);
  EXPECT_EQ(records[0].fields.begin().key(), "message") << "members keep their order";
}

TEST(ChildProtocol, EachKindAndPhaseIsReadAsItWasSent) {
  const std::string wire = sent([](Sender& out) {
    out.host_error("cannot load plug-in /x/\xff.so");
    out.phase(RunPhase::kScoring, 3);
    for (Kind k : {Kind::kLoaded, Kind::kInstance, Kind::kSolution, Kind::kEvaluation, Kind::kEscaped, Kind::kDone}) {
      out.send(k);
    }
  });
  const auto records = read_records(wire);
  // host_error and phase give one record each and the loop six. kSolution, third in the loop, is
  // therefore records[4].
  ASSERT_EQ(records.size(), 8u) << wire;
  EXPECT_EQ(records[0].kind, Kind::kHostError);
  EXPECT_EQ(records[0].fields["message"], "cannot load plug-in /x/\xff.so");
  EXPECT_EQ(records[1].kind, Kind::kPhase);
  EXPECT_EQ(phase_from_key(records[1].fields["phase"].get<std::string>()), RunPhase::kScoring);
  EXPECT_EQ(records[1].fields["round"], 3);
  EXPECT_EQ(records[7].kind, Kind::kDone);
  EXPECT_EQ(find_record(records, Kind::kSolution), &records[4]);
  for (RunPhase p : {RunPhase::kLoading, RunPhase::kPreparingGpu, RunPhase::kGenerating, RunPhase::kCalling,
                     RunPhase::kScoring}) {
    EXPECT_EQ(phase_from_key(phase_key(p)), p);
  }
}

TEST(ChildProtocol, LinesThatAreNoRecordArePassedOver) {
  const std::string good = sent([](Sender& out) { out.send(Kind::kDone); });
  // Without its last character `good` is still complete JSON, lacking just the newline. Accepting
  // it would give two records, so the newline is what makes a record whole.
  const std::string wire = "not json\n{\"kind\":\"no_such_kind\"}\n[1]\n{\"no_kind\":1}\n" + good +
                           // a code point no sender writes, and a torn last line
                           "{\"kind\":\"done\",\"x\":\"\\u0100\"}\n" + good.substr(0, good.size() - 1);
  const auto records = read_records(wire);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, Kind::kDone);
}

TEST(ChildProtocol, ASenderWhosePipeIsGoneSaysSoAndDoesNotThrow) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  Sender out(fds[1]);
  // The descriptor itself is closed, so a write fails with EBADF and raises no SIGPIPE.
  EXPECT_FALSE(out.send(Kind::kDone));
  EXPECT_FALSE(out.host_error("\xff"));
}

TEST(ChildProtocol, WireFormIsLatin1InUtf8) {
  EXPECT_EQ(to_wire("a\xff"), "a\xc3\xbf");
  EXPECT_EQ(from_wire("a\xc3\xbf"), std::optional<std::string>("a\xff"));
  EXPECT_EQ(from_wire(to_wire(every_byte())), std::optional<std::string>(every_byte()));
  EXPECT_EQ(from_wire("\xc4\x80"), std::nullopt);  // U+0100
  // A lead byte with no continuation byte after it.
  EXPECT_EQ(from_wire("\xc3"), std::nullopt);
}

}  // namespace
}  // namespace zor::host::protocol
