// A stand-in cuBLAS library for the metering and CudaBlas tests (a
// recording stand-in, recording_stub.h).
// cublasCreate_v2 hands out a fixed non-null handle; calls with an int*
// output after the handle write 1. At load it notes the GPU counters of the
// process that opened it (zor_stub_fuel_at_load, zor_stub_signature_at_load),
// so a test can see what was charged before the library was opened.
#include <dlfcn.h>

#include <cstdint>

#include "gantry/src/cublas/sys/types.h"
#include "gantry/tests/stubs/recording_stub.h"

using namespace gantry::cublas::sys;

namespace {

uint64_t g_fuel_at_load = 0;
uint64_t g_signature_at_load = 0;

__attribute__((constructor)) void note_counters_at_load() {
  if (auto* fuel = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "__gantry_fuel_used"))) g_fuel_at_load = *fuel;
  if (auto* sig = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "__gantry_runtime_signature"))) {
    g_signature_at_load = *sig;
  }
}

}  // namespace

struct Outputs : gantry::testing::stub::NoOutputs {
  using NoOutputs::fill;
  static void fill(cublasHandle_t* handle) { *handle = reinterpret_cast<struct cublasContext*>(0x1000); }
  static void fill(cublasHandle_t, int* out) { *out = 1; }
};

void gantry::testing::stub::reset_library() {}

extern "C" __attribute__((visibility("default"))) uint64_t zor_stub_fuel_at_load() { return g_fuel_at_load; }
extern "C" __attribute__((visibility("default"))) uint64_t zor_stub_signature_at_load() {
  return g_signature_at_load;
}

#define ZOR_STUB_TABLE "gantry/src/cublas/sys/expand.def"
#define ZOR_CUBLAS(ret, name, params, args) ZOR_STUB_ENTRY(ret, name, params, args)
#include "gantry/tests/stubs/recording_stub.inc"
#undef ZOR_CUBLAS
