// A stand-in cuBLAS library for the metering and CudaBlas tests. It exports
// every entry point of the cuBLAS table; each call is counted and its
// arguments recorded (as 64-bit words), and it returns the status set for
// that entry point (0 unless a test sets another). cublasCreate_v2 hands out
// a fixed non-null handle; calls with an int* output after the handle write 1.
// At load it notes the GPU counters of the process that opened it, so a test
// can see what was charged before the library was opened.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gantry/src/cublas/sys/types.h"

using namespace gantry::cublas::sys;

namespace {

constexpr int kMaxArgs = 24;

struct Entry {
  const char* name;
  std::atomic<int> calls{0};
  std::atomic<int> status{0};
  uint64_t last[kMaxArgs] = {};
};

#define ZOR_CUBLAS(ret, name, params, args) {#name},
Entry g_entries[] = {
#include "gantry/src/cublas/sys/expand.def"
#undef ZOR_CUBLAS
};
constexpr int kEntries = sizeof(g_entries) / sizeof(g_entries[0]);

uint64_t g_fuel_at_load = 0;
uint64_t g_signature_at_load = 0;

__attribute__((constructor)) void note_counters_at_load() {
  if (auto* fuel = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "__gantry_fuel_used"))) g_fuel_at_load = *fuel;
  if (auto* sig = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "__gantry_runtime_signature"))) {
    g_signature_at_load = *sig;
  }
}

Entry* find(const char* name) {
  for (Entry& e : g_entries) {
    if (std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

template <class T>
uint64_t word(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(reinterpret_cast<const void*>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    uint64_t bits = 0;
    static_assert(sizeof(T) <= sizeof(bits));
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
  }
}

// Outputs the tests rely on.
struct cublasContext* const kFakeHandle = reinterpret_cast<struct cublasContext*>(0x1000);
template <class... A>
void fill(A...) {}
void fill(cublasHandle_t* handle) { *handle = kFakeHandle; }
void fill(cublasHandle_t, int* out) { *out = 1; }

template <class R, class... A>
R on_call(Entry& e, A... a) {
  uint64_t words[] = {word(a)..., 0};
  // Relaxed atomic stores: tests may call one entry point from many threads.
  for (size_t i = 0; i < sizeof...(A) && i < kMaxArgs; ++i) __atomic_store_n(&e.last[i], words[i], __ATOMIC_RELAXED);
  fill(a...);
  e.calls.fetch_add(1, std::memory_order_relaxed);
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return "stub";
  } else {
    return static_cast<R>(e.status.load(std::memory_order_relaxed));
  }
}

}  // namespace

// on_call<ret>(e, args...): the entry goes in front of the arguments.
#define ZOR_STUB_ARGS(...) (e __VA_OPT__(, ) __VA_ARGS__)
#define ZOR_CUBLAS(ret, name, params, args)                           \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    static Entry& e = *find(#name);                                   \
    return on_call<ret> ZOR_STUB_ARGS args;                           \
  }
#include "gantry/src/cublas/sys/expand.def"
#undef ZOR_CUBLAS

// Test controls.
extern "C" __attribute__((visibility("default"))) int zor_stub_calls(const char* name) {
  Entry* e = find(name);
  return e ? e->calls.load() : -1;
}
extern "C" __attribute__((visibility("default"))) uint64_t zor_stub_last_arg(const char* name, int i) {
  Entry* e = find(name);
  return e && i >= 0 && i < kMaxArgs ? __atomic_load_n(&e->last[i], __ATOMIC_RELAXED) : 0;
}
extern "C" __attribute__((visibility("default"))) void zor_stub_set_status(const char* name, int status) {
  if (Entry* e = find(name)) e->status.store(status);
}
extern "C" __attribute__((visibility("default"))) void zor_stub_reset() {
  for (int i = 0; i < kEntries; ++i) {
    g_entries[i].calls.store(0);
    g_entries[i].status.store(0);
  }
}
extern "C" __attribute__((visibility("default"))) uint64_t zor_stub_fuel_at_load() { return g_fuel_at_load; }
extern "C" __attribute__((visibility("default"))) uint64_t zor_stub_signature_at_load() {
  return g_signature_at_load;
}
