// What the fixture plug-in saw in its calls, for tests that load it in
// their own process (looked up as the data symbol "fixture_state").
#pragma once

#include <cstdint>

namespace zor::host::fixture {

// Fuel one fixture call takes, and the constant it folds into the signature.
inline constexpr int64_t kFixtureCallCost = 100;
// Fuel the release of an error object takes.
inline constexpr int64_t kFixtureReleaseCost = 10;
inline constexpr uint64_t kFixtureCallSignature = 0x9E3779B97F4A7C15ull;
// Bytes one call adds to the memory counters, and its GPU-counter moves.
inline constexpr int64_t kFixtureCallMemory = 40;
inline constexpr uint64_t kFixtureGpuFuel = 5;
inline constexpr uint64_t kFixtureGpuSignature = 0x1234;
inline constexpr uint64_t kFixtureDeviceMemory = 1000;

// What mode "flood" writes to standard output.
inline constexpr uint64_t kFixtureFloodBytes = uint64_t{200} << 20;
// What mode "bad_utf8_output" writes: bytes that are not UTF-8 (a lone
// 0xFF, a truncated sequence, an overlong form, an encoded surrogate).
inline constexpr char kFixtureBadStdout[] = "out \xff \xc3( \xc0\xaf end\n";
inline constexpr char kFixtureBadStderr[] = "err \xed\xa0\x80 \xfe\n";
// The error text of mode "bad_utf8_error".
inline constexpr char kFixtureBadErrorText[] = "fixture error \xff\xfe\xc3";
// How long the child of mode "fork_sleep" sleeps, in seconds.
inline constexpr unsigned kFixtureForkSleepSeconds = 30;

// What help() prints; with ZOR_FIXTURE_HELP=bad_utf8 in the environment it
// prints kFixtureBadStdout instead.
inline constexpr char kFixtureHelpText[] =
    "fixture help: modes error save save_short save_twice save_null stop87 late87 exit82 exit3 abort segv throw "
    "hang chatty bad_utf8_output bad_utf8_error fork_sleep flood\n";

struct FixtureState {
  uint64_t calls;
  uint64_t errors_released;
  // The last call's arguments.
  uint64_t capacity;
  uint64_t length;
  char text[256];
  bool data_present;
  uint64_t module_strong_on_entry;
  uint64_t stream_strong_on_entry;
  const void* challenge;
  const void* prop;
  bool save_solution_present;
};

}  // namespace zor::host::fixture
