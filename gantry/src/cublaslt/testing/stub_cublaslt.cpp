// A stand-in cuBLASLt library for the CudaBlasLT and result-layer tests. It
// exports every entry point of the cuBLASLt table; each call is counted and
// its arguments recorded (as 64-bit words), and it returns the status set
// for that entry point (0 unless a test sets another). cublasLtCreate hands
// out a fixed non-null handle (so do the descriptor creations), and the
// algorithm heuristic answers with the
// count and state a test sets.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gantry/src/cublaslt/sys/types.h"

using namespace gantry::cublaslt::sys;

namespace {

constexpr int kMaxArgs = 20;

struct Entry {
  const char* name;
  std::atomic<int> calls{0};
  std::atomic<int> status{0};
  uint64_t last[kMaxArgs] = {};
};

#define ZOR_CUBLASLT(ret, name, params, args) {#name},
Entry g_entries[] = {
#include "gantry/src/cublaslt/sys/cublaslt.def"
};
#undef ZOR_CUBLASLT

int g_heuristic_count = 1;
int g_heuristic_state = 0;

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
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
  }
}

template <class... A>
void fill(A...) {}
void fill(cublasLtHandle_t* handle) { *handle = reinterpret_cast<cublasLtHandle_t>(0x3000); }
void fill(cublasLtMatrixLayout_t* layout, cudaDataType, uint64_t, uint64_t, int64_t) {
  *layout = reinterpret_cast<cublasLtMatrixLayout_t>(0x3100);
}
void fill(cublasLtMatmulDesc_t* desc, cublasComputeType_t, cudaDataType) {
  *desc = reinterpret_cast<cublasLtMatmulDesc_t>(0x3200);
}
void fill(cublasLtMatmulPreference_t* pref) { *pref = reinterpret_cast<cublasLtMatmulPreference_t>(0x3300); }
void fill(cublasLtHandle_t, cublasLtMatmulDesc_t, cublasLtMatrixLayout_t, cublasLtMatrixLayout_t,
          cublasLtMatrixLayout_t, cublasLtMatrixLayout_t, cublasLtMatmulPreference_t, int requested,
          cublasLtMatmulHeuristicResult_t* results, int* returned) {
  *returned = g_heuristic_count < requested ? g_heuristic_count : requested;
  if (*returned > 0) {
    results[0] = {};
    results[0].algo.data[0] = 77;
    results[0].state = g_heuristic_state;
  }
}

template <class R, class... A>
R on_call(Entry& e, A... a) {
  uint64_t words[] = {word(a)..., 0};
  // Relaxed atomic stores: tests may call one entry point from many threads.
  for (size_t i = 0; i < sizeof...(A) && i < kMaxArgs; ++i) __atomic_store_n(&e.last[i], words[i], __ATOMIC_RELAXED);
  fill(a...);
  e.calls.fetch_add(1);
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return "stub";
  } else {
    return static_cast<R>(e.status.load());
  }
}

}  // namespace

#define ZOR_STUB_ARGS(...) (e __VA_OPT__(, ) __VA_ARGS__)
#define ZOR_CUBLASLT(ret, name, params, args)                         \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    static Entry& e = *find(#name);                                   \
    return on_call<ret> ZOR_STUB_ARGS args;                           \
  }
#include "gantry/src/cublaslt/sys/cublaslt.def"
#undef ZOR_CUBLASLT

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
extern "C" __attribute__((visibility("default"))) void zor_stub_set_heuristic(int count, int state) {
  g_heuristic_count = count;
  g_heuristic_state = state;
}
extern "C" __attribute__((visibility("default"))) void zor_stub_reset() {
  for (Entry& e : g_entries) {
    e.calls.store(0);
    e.status.store(0);
  }
  g_heuristic_count = 1;
  g_heuristic_state = 0;
}
