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
