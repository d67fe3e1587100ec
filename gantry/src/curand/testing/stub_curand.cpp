// A stand-in cuRAND library for the CudaRng tests. It exports every entry
// point of the cuRAND table, logs each call (name and its first two
// arguments as 64-bit words) in order, and returns the status set for that
// entry point (0 unless a test sets another). curandCreateGenerator hands
// out a fixed non-null generator.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "gantry/src/curand/sys/types.h"

using namespace gantry::curand::sys;

namespace {

struct Call {
  std::string name;
  uint64_t arg[2];
};

std::mutex g_mu;
std::vector<Call> g_log;
std::vector<std::pair<std::string, int>> g_status;

template <class T>
uint64_t word(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(reinterpret_cast<const void*>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
  }
}

template <class... A>
void fill(A...) {}
void fill(curandGenerator_t* gen, curandRngType_t) { *gen = reinterpret_cast<curandGenerator_t>(0x2000); }

template <class... A>
curandStatus_t on_call(const char* name, A... a) {
  fill(a...);
  uint64_t words[] = {word(a)..., 0, 0};
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back({name, {words[0], words[1]}});
  for (auto& [n, s] : g_status) {
    if (n == name) return s;
  }
  return 0;
}

}  // namespace

#define ZOR_STUB_ARGS(...) (stub_name __VA_OPT__(, ) __VA_ARGS__)
#define ZOR_CURAND(ret, name, params, args)                           \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    static const char* const stub_name = #name;                       \
    return on_call ZOR_STUB_ARGS args;                                \
  }
#include "gantry/src/curand/sys/curand.def"
#undef ZOR_CURAND

// Test controls.
extern "C" __attribute__((visibility("default"))) void zor_stub_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.clear();
  g_status.clear();
}
extern "C" __attribute__((visibility("default"))) void zor_stub_set_status(const char* name, int status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status.emplace_back(name, status);
}
extern "C" __attribute__((visibility("default"))) int zor_stub_log_size() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_log.size());
}
extern "C" __attribute__((visibility("default"))) const char* zor_stub_log_name(int i) {
  std::lock_guard<std::mutex> lock(g_mu);
  return i >= 0 && i < static_cast<int>(g_log.size()) ? g_log[i].name.c_str() : "";
}
extern "C" __attribute__((visibility("default"))) uint64_t zor_stub_log_arg(int i, int j) {
  std::lock_guard<std::mutex> lock(g_mu);
  return i >= 0 && i < static_cast<int>(g_log.size()) && (j == 0 || j == 1) ? g_log[i].arg[j] : 0;
}
