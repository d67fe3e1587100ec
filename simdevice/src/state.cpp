// Process-wide state, shared helpers and the test controls.
#include "simdevice/src/state.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "simdevice/include/simdevice/controls.h"
#include "simdevice/src/scheduler.h"

namespace simdevice {

ModuleImage::~ModuleImage() {
  if (dl != nullptr) dlclose(dl);
  if (fd >= 0) close(fd);
}

alignas(State) unsigned char state_storage[sizeof(State)];
namespace {
// Built before the library's other initialisers (priority 101 is the
// first an application may use), never destroyed (see state()).
__attribute__((constructor(101))) void build_state() { new (state_storage) State(); }
}  // namespace

SIMDEVICE_FAST_TLS constinit thread_local Context* tls_current_context = nullptr;

namespace {
// Attribute values of the simulated device that differ from 0.
int default_attribute(int attribute) {
  switch (attribute) {
    case 1: return 1024;        // max threads per block
    case 2: return 1024;        // max block dim x
    case 3: return 1024;        // max block dim y
    case 4: return 64;          // max block dim z
    case 5: return 2147483647;  // max grid dim x
    case 6: return 65535;       // max grid dim y
    case 7: return 65535;       // max grid dim z
    case 8: return 49152;       // max shared memory per block
    case 9: return 65536;       // total constant memory
    case 10: return 32;         // warp size
    case 11: return 2147483647; // max pitch
    case 12: return 65536;      // max registers per block
    case 13: return 1410000;    // clock rate (kHz)
    case 14: return 512;        // texture alignment
    case 15: return 1;          // gpu overlap
    // 16, multiprocessor count: the launch worker count (attribute_value).
    case 19: return 1;          // can map host memory
    case 20: return 0;          // compute mode default
    case 30: return 512;        // surface alignment
    case 31: return 1;          // concurrent kernels
    case 36: return 1215000;    // memory clock rate (kHz)
    case 37: return 5120;       // global memory bus width
    case 38: return 41943040;   // L2 cache size
    case 39: return 2048;       // max threads per multiprocessor
    case 40: return 2;          // async engine count
    case 41: return 1;          // unified addressing
    case 75: return 8;          // compute capability major
    case 76: return 0;          // compute capability minor
    case 81: return 167936;     // max shared memory per multiprocessor
    case 82: return 65536;      // max registers per multiprocessor
    case 83: return 1;          // managed memory
    case 95: return 1;          // cooperative launch
    case 97: return 166912;     // max shared memory per block (opt-in)
    case 106: return 32;        // max blocks per multiprocessor
    case 115: return 1;         // memory pools supported
    default: return 0;
  }
}

// The entries below the top, bottom first (rarely more than none).
thread_local std::vector<CUcontext> tls_below;

bool env_is(const char* name, const char* value) {
  const char* text = std::getenv(name);
  return text != nullptr && std::strcmp(text, value) == 0;
}
}  // namespace

StreamMode default_stream_mode() {
  return env_is("ZOR_SIMDEVICE_STREAMS", "inline") ? StreamMode::kInline : StreamMode::kAsync;
}

uint64_t default_perturb_seed() {
  if (const char* text = std::getenv("ZOR_SIMDEVICE_PERTURB"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(text, &end, 10);
    if (*end == '\0') return seed;
  }
  return 0;
}

bool default_check_mode() {
  const char* text = std::getenv("ZOR_SIMDEVICE_CHECK");
  return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

int clamp_launch_threads(long threads) {
  return threads < 1 ? 1 : threads > kMaxLaunchThreads ? kMaxLaunchThreads : static_cast<int>(threads);
}

int default_launch_threads() {
  static const int threads = [] {
    if (const char* text = std::getenv("ZOR_SIMDEVICE_THREADS"); text != nullptr && *text != '\0') {
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      if (*end == '\0') return clamp_launch_threads(n);
    }
    return clamp_launch_threads(static_cast<long>(std::thread::hardware_concurrency()));
  }();
  return threads;
}

void LaunchLimits::reset() {
  for (int a = 1; a < kEnd; ++a) attribute[a].store(default_attribute(a), std::memory_order_relaxed);
  threads.store(default_launch_threads(), std::memory_order_relaxed);
}

int attribute_value(const State& s, int attribute) {
  if (!s.settings.attribute_overrides.empty()) {
    auto it = s.settings.attribute_overrides.find(attribute);
    if (it != s.settings.attribute_overrides.end()) return it->second;
  }
  // One multiprocessor per launch worker: a grid sized to the
  // multiprocessor count, as GPU code sizes it, keeps every worker busy.
  if (attribute == 16) return s.settings.launch_threads;
  return default_attribute(attribute);
}

namespace {
// The object of a context handle that cuCtxSetCurrent or cuCtxPushCurrent
// has found (null for null).
Context* object_of(CUcontext handle) { return handle == nullptr ? nullptr : find_context(state(), handle); }
}  // namespace

void push_context(CUcontext ctx) {
  if (tls_current_context != nullptr) tls_below.push_back(current_context());
  tls_current_context = object_of(ctx);
}

bool pop_context(CUcontext* out) {
  if (tls_current_context == nullptr) return false;
  if (out != nullptr) *out = current_context();
  if (tls_below.empty()) {
    tls_current_context = nullptr;
  } else {
    tls_current_context = object_of(tls_below.back());
    tls_below.pop_back();
  }
  return true;
}

void set_top_context(CUcontext ctx) { tls_current_context = object_of(ctx); }

CUresult resolve_stream(State& s, CUstream stream, CUcontext* context_out) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(stream);
  // 0 is the default stream; 1 and 2 are the driver's legacy and
  // per-thread default-stream handles.
  if (raw <= 2) {
    CUcontext current = nullptr;
    if (CUresult r = need_context(s, nullptr, &current)) return r;
    if (context_out != nullptr) *context_out = current;
    return CUDA_SUCCESS;
  }
  if (CUresult r = need_init(s)) return r;
  Scheduler& sc = scheduler();
  std::lock_guard lock(sc.mu);
  Stream* st = s.streams.find(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  Context* c = find_context(s, st->context);
  if (c == nullptr || c->retains.load(std::memory_order_relaxed) == 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (context_out != nullptr) *context_out = st->context;
  return CUDA_SUCCESS;
}

std::pair<uintptr_t, bool> DeviceRanges::emplace(uintptr_t base, size_t bytes) {
  std::unique_lock lock(mu);
  return {base, globals.emplace(base, bytes).second};
}

void DeviceRanges::erase(uintptr_t base) {
  std::unique_lock lock(mu);
  if (globals.erase(base) != 0) generation.fetch_add(1, std::memory_order_release);
}

namespace {
template <class Map, class Size>
bool range_in(const Map& ranges, uintptr_t p, size_t n, Size size_of, uintptr_t* base, size_t* bytes) {
  auto it = ranges.upper_bound(p);
  if (it == ranges.begin()) return false;
  --it;
  const size_t size = size_of(it->second);
  const uintptr_t end = it->first + size;
  if (p < it->first || p > end || n > end - p) return false;
  *base = it->first;
  *bytes = size;
  return true;
}
}  // namespace

namespace {
struct RangeCache {
  uint64_t generation = 0;  // 0: empty
  DeviceRange range;
};
// General-dynamic on purpose: see tls_current_context.
thread_local RangeCache tls_range;

bool covers(const DeviceRange& r, uintptr_t at, size_t n) {
  return at >= r.base && at - r.base <= r.bytes && n <= r.bytes - (at - r.base);
}
}  // namespace

bool find_device_range(CUdeviceptr p, size_t n, DeviceRange* out) {
  const DeviceRanges& r = state().ranges;
  const auto at = static_cast<uintptr_t>(p);
  RangeCache& cache = tls_range;
  if (cache.generation == r.generation.load(std::memory_order_acquire) && covers(cache.range, at, n)) {
    if (out != nullptr) *out = cache.range;
    return true;
  }
  DeviceRange found;
  std::shared_lock lock(r.mu);
  if (range_in(r.allocations, at, n, [](const Allocation& a) { return a.bytes; }, &found.base, &found.bytes)) {
    found.global = false;
  } else if (range_in(r.globals, at, n, [](size_t b) { return b; }, &found.base, &found.bytes)) {
    found.global = true;
  } else {
    return false;
  }
  cache.generation = r.generation.load(std::memory_order_relaxed);
  cache.range = found;
  if (out != nullptr) *out = found;
  return true;
}

}  // namespace simdevice

// ---- Test controls --------------------------------------------------------

using simdevice::state;

#define SIMDEVICE_EXPORT extern "C" __attribute__((visibility("default")))

SIMDEVICE_EXPORT int simdevice_fail_call(const char* name, uint64_t nth, int status) {
  int entry = simdevice::entry_index(name);
  if (entry < 0 || status == 0) return -1;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.faults[entry].push_back(simdevice::Fault{nth, status});
  s.update_controls_armed();
  return 0;
}

SIMDEVICE_EXPORT void simdevice_clear_faults(const char* name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (name == nullptr) {
    s.faults.clear();
  } else {
    s.faults.erase(simdevice::entry_index(name));
  }
  s.update_controls_armed();
}

SIMDEVICE_EXPORT void simdevice_call_log_enable(int enabled) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log_enabled = enabled != 0;
  s.update_controls_armed();
}

SIMDEVICE_EXPORT void simdevice_call_log_clear(void) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log.clear();
}

SIMDEVICE_EXPORT size_t simdevice_call_log_size(void) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.log.size();
}

SIMDEVICE_EXPORT const char* simdevice_call_log_name(size_t i) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return i < s.log.size() ? simdevice::kEntryNames[s.log[i].entry] : nullptr;
}

SIMDEVICE_EXPORT uint64_t simdevice_call_log_arg(size_t i) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return i < s.log.size() ? s.log[i].first_arg : 0;
}

SIMDEVICE_EXPORT size_t simdevice_call_log_count(const char* name) {
  int entry = simdevice::entry_index(name);
  auto& s = state();
  std::lock_guard lock(s.mu);
  size_t n = 0;
  for (const auto& e : s.log) n += e.entry == entry ? 1 : 0;
  return n;
}

SIMDEVICE_EXPORT void simdevice_get_ledger(simdevice_ledger* out) {
  if (out == nullptr) return;
  auto& s = state();
  // Counted once the work queued so far has run (stream-ordered frees).
  simdevice::scheduler().drain_all();
  simdevice_ledger l{};
  {
    std::shared_lock lock(s.ranges.mu);
    l.allocations = s.ranges.allocations.size();
    l.allocation_bytes = s.ranges.allocated_bytes;
  }
  {
    std::lock_guard lock(s.host_mu);
    l.host_allocations = s.host_allocations.size();
  }
  {
    std::lock_guard lock(simdevice::scheduler().mu);
    l.events = s.events.size();
    l.streams = s.streams.size();
  }
  {
    std::shared_lock lock(s.kernels.mu);
    l.modules = s.kernels.modules.size();
  }
  std::lock_guard lock(s.mu);
  for (auto& slot : s.primary)
    if (auto* c = slot.load(std::memory_order_acquire)) l.contexts += c->retains.load(std::memory_order_relaxed);
  *out = l;
}

SIMDEVICE_EXPORT void simdevice_set_device_memory_size(uint64_t bytes) {
  state().knobs.device_memory.store(bytes, std::memory_order_relaxed);
}

SIMDEVICE_EXPORT int simdevice_set_stream_mode(int mode) {
  if (mode != SIMDEVICE_STREAMS_ASYNC && mode != SIMDEVICE_STREAMS_INLINE) return -1;
  auto& s = state();
  // Work queued in the old mode runs first.
  simdevice::scheduler().drain_all();
  s.knobs.stream_mode.store(mode, std::memory_order_relaxed);
  return 0;
}

SIMDEVICE_EXPORT int simdevice_get_stream_mode(void) {
  return state().knobs.stream_mode.load(std::memory_order_relaxed);
}

SIMDEVICE_EXPORT void simdevice_set_perturbation(uint64_t seed) {
  auto& sc = simdevice::scheduler();
  sc.drain_all();
  std::lock_guard lock(sc.mu);
  state().knobs.perturb_seed.store(seed, std::memory_order_relaxed);
  sc.restart_perturbation();
}

SIMDEVICE_EXPORT void simdevice_set_check_mode(int enabled) {
  state().knobs.check.store(enabled != 0, std::memory_order_relaxed);
}

SIMDEVICE_EXPORT int simdevice_get_check_mode(void) {
  return simdevice::check_mode(state()) ? 1 : 0;
}

SIMDEVICE_EXPORT int simdevice_set_device_name(const char* name) {
  if (name == nullptr) return -1;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.settings.device_name = name;
  return 0;
}

SIMDEVICE_EXPORT int simdevice_set_attribute(int attribute, int value) {
  if (attribute < 1 || attribute >= simdevice::kAttributeIdEnd) return -1;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.settings.attribute_overrides[attribute] = value;
  if (attribute < simdevice::LaunchLimits::kEnd)
    s.knobs.launch.attribute[attribute].store(value, std::memory_order_relaxed);
  if (attribute == 115) s.knobs.memory_pools.store(value != 0, std::memory_order_relaxed);
  return 0;
}

SIMDEVICE_EXPORT int simdevice_set_device_count(int count) {
  if (count < 0 || count > simdevice::kMaxDevices) return -1;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.settings.device_count = count;
  return 0;
}

SIMDEVICE_EXPORT void simdevice_set_launch_threads(int threads) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.settings.launch_threads = simdevice::clamp_launch_threads(threads);
  s.knobs.launch.threads.store(s.settings.launch_threads, std::memory_order_relaxed);
}

SIMDEVICE_EXPORT void simdevice_reset_controls(void) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.settings = simdevice::Settings{};
  s.knobs.reset();
  s.faults.clear();
  s.log.clear();
  s.log_enabled = false;
  s.update_controls_armed();
}
