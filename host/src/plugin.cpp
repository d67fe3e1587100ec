/*
 * Opens a shared library, checks that it exports two functions and nine counters itself, and keeps
 * raw pointers to them. load fills a Plugin step by step and hands it out only once each symbol
 * was found. Later resets and readings go through load_counter and store_counter straight into the
 * library's memory, so the pointers hold only while the handle is open. The object owns that
 * handle: a move transfers it and destruction closes it.
 */
#include "host/src/plugin.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zor::host {

namespace {

// Looks `name` up in the object `map` itself: dlsym on a handle also
// searches the object's dependencies, so the match is checked with dladdr.
void* own_symbol(void* handle, const link_map* map, const char* name) {
  dlerror();
  void* address = dlsym(handle, name);
  if (address == nullptr) return nullptr;
  Dl_info info;
  link_map* owner = nullptr;
  // dladdr1 reports which loaded object holds the address; a link_map other than the handle's
  // means that a dependency defines the symbol, which counts as absent.
  if (dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
  return owner == map ? address : nullptr;
}

}  // namespace

// Delegating works because the default member initialisers run first: handle_ is null, so the
// assignment has nothing to close.
Plugin::Plugin(Plugin&& other) noexcept { *this = std::move(other); }

Plugin& Plugin::operator=(Plugin&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    // Leaving null behind keeps the destructor of the other object from closing the same handle
    // again.
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    entry_point_ = std::exchange(other.entry_point_, nullptr);
    help_ = std::exchange(other.help_, nullptr);
    for (int i = 0; i < 9; ++i) counters_[i] = std::exchange(other.counters_[i], nullptr);
    initial_signature_ = other.initial_signature_;
  }
  return *this;
}

Plugin::~Plugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

gantry::Result<Plugin, std::string> Plugin::load(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return gantry::Err{fmt::format("cannot load plug-in {}: {}", path, std::strerror(errno))};
  }
  // A name without a slash would make dlopen search the library path
  // instead of opening the file that was just checked.
  std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here, with the loader's text, instead of in the
  // middle of a later call.
  void* handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return gantry::Err{fmt::format("cannot load plug-in {}: {}", path, why ? why : "unknown loader error")};
  }
  Plugin plugin;
  // Ownership passes to the object before the further checks, so each early return below closes
  // the library through the destructor.
  plugin.handle_ = handle;
  plugin.path_ = path;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return gantry::Err{fmt::format("cannot load plug-in {}: {}", path, dlerror())};
  }
  auto missing = [&](const char* name) {
    return gantry::Err{fmt::format("{} is not a zor plug-in: it does not define {}", path, name)};
  };
  void* entry = own_symbol(handle, map, "entry_point");
  if (entry == nullptr) return missing("entry_point");
  void* help = own_symbol(handle, map, "help");
  if (help == nullptr) return missing("help");
  for (int i = 0; i < 9; ++i) {
    void* counter = own_symbol(handle, map, abi::kCounterNames[i]);
    if (counter == nullptr) return missing(abi::kCounterNames[i]);
    // Slot i belongs to name i, and the CounterIndex values must follow the same order.
    plugin.counters_[i] = static_cast<uint64_t*>(counter);
  }
  plugin.entry_point_ = reinterpret_cast<abi::EntryPointFn>(entry);
  plugin.help_ = reinterpret_cast<abi::HelpFn>(help);
  // Needs the filled counters_ array, and must run before a call can change the signature, because
  // reset_signature writes this value back.
  plugin.initial_signature_ = plugin.load_counter(kRuntimeSignature);
  return plugin;
}

uint64_t Plugin::load_counter(int index) const {
  return std::atomic_ref<uint64_t>(*counters_[index]).load(std::memory_order_relaxed);
}

void Plugin::store_counter(int index, uint64_t value) {
  std::atomic_ref<uint64_t>(*counters_[index]).store(value, std::memory_order_relaxed);
}

void Plugin::set_fuel_remaining(int64_t budget) {
  // The slot is unsigned and the cast keeps the bits: a budget of -1 is stored as
  // 18446744073709551615, and read_counters casts it back to -1.
  store_counter(kFuelRemaining, static_cast<uint64_t>(budget));
}

void Plugin::reset_signature() { store_counter(kRuntimeSignature, initial_signature_); }

void Plugin::reset_memory_counters() {
  for (int i : {kCurrMemoryUsage, kMaxMemoryUsage, kTotalMemoryUsage}) store_counter(i, 0);
}

void Plugin::reset_gpu_counters() {
  for (int i : {kGantryFuelUsed, kGantryRuntimeSignature, kGantryHostMemoryUsed,
                kGantryDeviceMemoryUsed}) {
    store_counter(i, 0);
  }
}

// These are nine separate loads, so a reading taken during a call may mix values from different
// moments.
CounterValues Plugin::read_counters() const {
  CounterValues v;
  v.fuel_remaining = static_cast<int64_t>(load_counter(kFuelRemaining));
  v.runtime_signature = load_counter(kRuntimeSignature);
  v.curr_memory_usage = static_cast<int64_t>(load_counter(kCurrMemoryUsage));
  v.max_memory_usage = static_cast<int64_t>(load_counter(kMaxMemoryUsage));
  v.total_memory_usage = static_cast<int64_t>(load_counter(kTotalMemoryUsage));
  v.gantry_fuel_used = load_counter(kGantryFuelUsed);
  v.gantry_runtime_signature = load_counter(kGantryRuntimeSignature);
  v.gantry_host_memory_used = load_counter(kGantryHostMemoryUsed);
  v.gantry_device_memory_used = load_counter(kGantryDeviceMemoryUsed);
  return v;
}

}  // namespace zor::host
