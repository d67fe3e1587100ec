// A loaded zor plug-in: its two functions and its nine exported counters.
//
// Plugin::load opens the library with RTLD_NOW | RTLD_LOCAL and looks every
// symbol up in the library itself (a symbol that only a dependency defines
// does not count). The counters are the plug-in's own copies; the host never
// defines symbols of these names, so the plug-in's accesses all reach one
// copy. Counter reads and writes are relaxed atomic operations, the way the
// plug-in updates them, so they may be made while calls are running, though
// the figures are only settled once every call has returned.
//
// Lifetime: destroying the Plugin unloads the library; every error object
// the plug-in returned must have been released before that (their tables and
// texts live in the library). Move-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/result.h"
#include "plugin/include/zor/abi.h"

namespace zor::host {

// One reading of the nine counters.
struct CounterValues {
  int64_t fuel_remaining = 0;
  uint64_t runtime_signature = 0;
  int64_t curr_memory_usage = 0;
  int64_t max_memory_usage = 0;
  int64_t total_memory_usage = 0;
  uint64_t gantry_fuel_used = 0;
  uint64_t gantry_runtime_signature = 0;
  uint64_t gantry_host_memory_used = 0;
  uint64_t gantry_device_memory_used = 0;

  bool operator==(const CounterValues&) const = default;
};

class Plugin {
 public:
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  Plugin(Plugin&& other) noexcept;
  Plugin& operator=(Plugin&& other) noexcept;
  ~Plugin();

  // Opens the plug-in at `path`. Errors: the file does not exist, the
  // loader refused it (with the loader's text), or it lacks one of the
  // eleven symbols (the first missing one is named).
  static gantry::Result<Plugin, std::string> load(const std::string& path);

  abi::EntryPointFn entry_point() const { return entry_point_; }
  abi::HelpFn help() const { return help_; }
  const std::string& path() const { return path_; }

  void set_fuel_remaining(int64_t budget);
  // Puts __runtime_signature back to the value it had when the plug-in was
  // loaded (the starting value built into it).
  void reset_signature();
  uint64_t initial_signature() const { return initial_signature_; }
  // Sets the three memory counters to 0.
  void reset_memory_counters();
  // Sets the four GPU-layer counters to 0.
  void reset_gpu_counters();
  CounterValues read_counters() const;

 private:
  Plugin() = default;
  uint64_t load_counter(int index) const;
  void store_counter(int index, uint64_t value);

  void* handle_ = nullptr;
  std::string path_;
  abi::EntryPointFn entry_point_ = nullptr;
  abi::HelpFn help_ = nullptr;
  uint64_t* counters_[9] = {};
  uint64_t initial_signature_ = 0;
};

// Indexes into abi::kCounterNames.
enum CounterIndex : int {
  kFuelRemaining = 0,
  kRuntimeSignature,
  kCurrMemoryUsage,
  kMaxMemoryUsage,
  kTotalMemoryUsage,
  kGantryFuelUsed,
  kGantryRuntimeSignature,
  kGantryHostMemoryUsed,
  kGantryDeviceMemoryUsed,
};

}  // namespace zor::host
