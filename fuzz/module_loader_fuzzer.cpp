// Fuzzes the simulated device's module loader with arbitrary images.
//
// Each input is handed to cuModuleLoadData as the image. The call passes
// only a pointer, so the device takes the image's length from its headers;
// the harness puts the input at the start of a zero-filled buffer far
// larger than any header part read before the seal is checked, so every
// byte the device may read is part of the image. Per input it checks:
//   - the call returns success or CUDA_ERROR_INVALID_IMAGE, nothing else;
//   - a module that loaded unloads again with success;
//   - the device's ledger of live objects is back to where it started.
// Before fuzzing, a real sealed kernel module (built without sanitizers or
// coverage, so that unloading it leaves no counters behind) must load,
// show its kernel and unload, so a loader that refuses everything is
// noticed rather than fuzzed.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_abi/types.h"
#include "simdevice/include/simdevice/controls.h"

namespace {

constexpr CUresult CUDA_SUCCESS = 0;
constexpr CUresult CUDA_ERROR_INVALID_IMAGE = 200;

// Zero bytes after the input: more than the device reads of an image
// before its head digest is verified, and at least the seed module's
// length, since a mutated seed keeps the seed's trusted headers and the
// device then reads as far as they say (set once the seed is read).
size_t g_zero_tail = size_t{64} << 10;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "module_loader_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

struct Driver {
  CUresult (*cuInit)(unsigned int) = nullptr;
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext*, CUdevice) = nullptr;
  CUresult (*cuCtxSetCurrent)(CUcontext) = nullptr;
  CUresult (*cuModuleLoadData)(CUmodule*, const void*) = nullptr;
  CUresult (*cuModuleGetFunction)(CUfunction*, CUmodule, const char*) = nullptr;
  CUresult (*cuModuleUnload)(CUmodule) = nullptr;
  void (*get_ledger)(simdevice_ledger*) = nullptr;
};
Driver g_driver;
simdevice_ledger g_baseline{};

template <class F>
void resolve(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  if (*out == nullptr) fail("the simulated device lacks", name);
}

simdevice_ledger ledger() {
  simdevice_ledger l{};
  g_driver.get_ledger(&l);
  return l;
}

bool same(const simdevice_ledger& a, const simdevice_ledger& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const simdevice_ledger& l) {
  return "allocations " + std::to_string(l.allocations) + ", bytes " + std::to_string(l.allocation_bytes) +
         ", host allocations " + std::to_string(l.host_allocations) + ", events " + std::to_string(l.events) +
         ", streams " + std::to_string(l.streams) + ", modules " + std::to_string(l.modules) + ", contexts " +
         std::to_string(l.contexts);
}

// Loads `image` (already followed by zero bytes) and unloads what loaded.
CUresult load_and_unload(const unsigned char* image, const char* kernel) {
  CUmodule module = nullptr;
  const CUresult r = g_driver.cuModuleLoadData(&module, image);
  if (r == CUDA_SUCCESS) {
    if (ledger().modules != g_baseline.modules + 1) fail("a loaded module is not in the ledger");
    if (kernel != nullptr) {
      CUfunction f = nullptr;
      if (g_driver.cuModuleGetFunction(&f, module, kernel) != CUDA_SUCCESS)
        fail("the seed module does not show its kernel", kernel);
    }
    if (const CUresult u = g_driver.cuModuleUnload(module); u != CUDA_SUCCESS)
      fail("a loaded module did not unload", std::to_string(u));
  } else if (r != CUDA_ERROR_INVALID_IMAGE) {
    fail("cuModuleLoadData returned neither success nor CUDA_ERROR_INVALID_IMAGE", std::to_string(r));
  }
  if (const simdevice_ledger now = ledger(); !same(now, g_baseline))
    fail("the ledger changed", describe(now) + " instead of " + describe(g_baseline));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  void* handle = dlopen(ZOR_FUZZ_SIMDEVICE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail("cannot load the simulated device", dlerror());
  resolve(handle, "cuInit", &g_driver.cuInit);
  resolve(handle, "cuDevicePrimaryCtxRetain", &g_driver.cuDevicePrimaryCtxRetain);
  resolve(handle, "cuCtxSetCurrent", &g_driver.cuCtxSetCurrent);
  resolve(handle, "cuModuleLoadData", &g_driver.cuModuleLoadData);
  resolve(handle, "cuModuleGetFunction", &g_driver.cuModuleGetFunction);
  resolve(handle, "cuModuleUnload", &g_driver.cuModuleUnload);
  resolve(handle, "simdevice_get_ledger", &g_driver.get_ledger);

  CUcontext context = nullptr;
  if (g_driver.cuInit(0) != CUDA_SUCCESS || g_driver.cuDevicePrimaryCtxRetain(&context, 0) != CUDA_SUCCESS ||
      g_driver.cuCtxSetCurrent(context) != CUDA_SUCCESS)
    fail("cannot make a context current on the simulated device");
  g_baseline = ledger();

  std::ifstream in(ZOR_FUZZ_SEED_MODULE_PATH, std::ios::binary);
  std::vector<unsigned char> seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (seed.empty()) fail("cannot read the seed module", ZOR_FUZZ_SEED_MODULE_PATH);
  g_zero_tail = std::max(g_zero_tail, seed.size());
  seed.resize(seed.size() + g_zero_tail, 0);
  if (load_and_unload(seed.data(), ZOR_FUZZ_SEED_MODULE_KERNEL) != CUDA_SUCCESS)
    fail("the sealed seed module does not load", ZOR_FUZZ_SEED_MODULE_PATH);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> image(size + g_zero_tail, 0);
  if (size != 0) std::memcpy(image.data(), data, size);
  load_and_unload(image.data(), nullptr);
  return 0;
}
