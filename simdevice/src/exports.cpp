// The exported driver entry points: one C function per line of driver.def.
// Each records the call (call log), applies an armed fault, and otherwise
// runs the implementation, or reports CUDA_ERROR_NOT_SUPPORTED for an entry
// point the simulated device does not implement.
#include <cstring>
#include <type_traits>

#include "simdevice/src/entry_points.h"
#include "simdevice/src/scheduler.h"
#include "simdevice/src/state.h"

namespace simdevice {
namespace {

enum EntryId : int {
#define ZOR_CU(ret, name, params, args) kEntry_##name,
#include "driver_abi/driver.def"
#undef ZOR_CU
  kEntryIdCount
};

template <class T>
uint64_t as_u64(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<uint64_t>(value);
  } else {
    return 0;
  }
}
inline uint64_t first_arg() { return 0; }
template <class T, class... Rest>
uint64_t first_arg(const T& first, const Rest&...) {
  return as_u64(first);
}

// With the log off and no fault armed a call has nothing to record or
// fail, and skips on_call and its lock.
inline bool controls_armed() { return state().controls_armed.load(std::memory_order_acquire); }

// Logs the call and returns the status of a fault that fires now, or 0.
CUresult on_call(int entry, uint64_t arg) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.log_enabled) s.log.push_back(LogEntry{entry, arg});
  auto it = s.faults.find(entry);
  if (it == s.faults.end()) return CUDA_SUCCESS;
  CUresult fired = CUDA_SUCCESS;
  auto& list = it->second;
  for (size_t i = 0; i < list.size();) {
    Fault& f = list[i];
    if (f.remaining == 0) {
      if (fired == CUDA_SUCCESS) fired = f.status;
      ++i;
    } else if (--f.remaining == 0) {
      if (fired == CUDA_SUCCESS) fired = f.status;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (list.empty()) {
    s.faults.erase(it);
    s.update_controls_armed();
  }
  return fired;
}

// Work an entry point does before its implementation runs: kernel launches
// that run on the caller first wait for their stream (see state.h).
template <int Entry>
struct Before {
  template <class... Args>
  static void run(const Args&...) {}
};
inline void order_launch(CUstream stream) {
  if (!kLaunchesQueued && stream_mode(state()) == StreamMode::kAsync) wait_for_stream(stream);
}
template <>
struct Before<kEntry_cuLaunchKernel> {
  template <class... Args>
  static void run(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                  CUstream stream, const Args&...) {
    order_launch(stream);
  }
};
template <>
struct Before<kEntry_cuLaunchCooperativeKernel> {
  template <class... Args>
  static void run(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                  CUstream stream, const Args&...) {
    order_launch(stream);
  }
};
template <>
struct Before<kEntry_cuLaunchKernelEx> {
  template <class... Args>
  static void run(const CUlaunchConfig* config, const Args&...) {
    if (config != nullptr) order_launch(config->hStream);
  }
};

// A call made while the log is on or a fault is armed: recorded, perhaps
// failed, else run. Out of line and cold, so that the exported wrappers
// stay a flag test and a tail call to the implementation.
template <int Entry, class Impl>
struct Armed {
  Impl impl;
  template <class... Args>
  [[gnu::noinline, gnu::cold]] CUresult operator()(Args... args) const {
    if (CUresult injected = on_call(Entry, first_arg(args...))) return injected;
    if (impl == nullptr) return CUDA_ERROR_NOT_SUPPORTED;
    Before<Entry>::run(args...);
    return impl(args...);
  }
};

}  // namespace

const char* const kEntryNames[] = {
#define ZOR_CU(ret, name, params, args) #name,
#include "driver_abi/driver.def"
#undef ZOR_CU
};
const int kEntryCount = kEntryIdCount;

int entry_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kEntryCount; ++i)
    if (std::strcmp(kEntryNames[i], name) == 0) return i;
  return -1;
}

}  // namespace simdevice

#define ZOR_CU(ret, name, params, args)                                                   \
  extern "C" __attribute__((visibility("default"))) ret name params {                     \
    if (::simdevice::controls_armed()) [[unlikely]]                                       \
      return ::simdevice::Armed<::simdevice::kEntry_##name, decltype(&::simdevice::impl::name)>{ \
          &::simdevice::impl::name} args;                                                 \
    if (&::simdevice::impl::name == nullptr) return ::simdevice::CUDA_ERROR_NOT_SUPPORTED; \
    ::simdevice::Before<::simdevice::kEntry_##name>::run args;                            \
    return ::simdevice::impl::name args;                                                  \
  }
#include "driver_abi/driver.def"
#undef ZOR_CU
