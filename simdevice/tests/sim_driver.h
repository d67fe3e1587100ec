// Test access to the simulated device: each SimDriver is a separate
// instance of lib/simdevice/libcuda.so (loaded from its own copy of the
// file), so every test starts from a fresh device whatever ran before it
// in the same process. Each copy takes a little of glibc's spare static TLS,
// so a process with many copies runs with GLIBC_TUNABLES=
// glibc.rtld.optional_static_tls=65536: set by the test registration, and
// by the test binary itself when it is started by hand (it starts itself
// again once with the setting added).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver_abi/types.h"
#include "simdevice/include/simdevice/controls.h"

namespace simdevice_test {

// The tunable that gives dlopened libraries enough spare static TLS. A
// tunable is read only when a process starts, so a process without it
// runs itself again with it added to whatever GLIBC_TUNABLES holds, before
// any test (glibc passes a constructor the program's arguments). Should
// the new start fail, the tests run as they are.
inline constexpr char kStaticTlsTunable[] = "glibc.rtld.optional_static_tls=65536";
[[gnu::constructor]] inline void start_with_enough_static_tls(int, char** argv) {
  const char* tunables = getenv("GLIBC_TUNABLES");
  const std::string current = tunables != nullptr ? tunables : "";
  if (current.find("glibc.rtld.optional_static_tls=") != std::string::npos) return;
  const std::string wanted = current.empty() ? kStaticTlsTunable : current + ":" + kStaticTlsTunable;
  if (setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string kernel_module(const std::string& name) { return std::string(KERNELS_DIR) + "/" + name + ".so"; }

struct SimDriver {
#define ZOR_CU(ret, name, params, args) ret(*name) params = nullptr;
#include "driver_abi/driver.def"
#undef ZOR_CU
#define SIMDEVICE_CONTROL(name) decltype(&::name) name = nullptr;
#include "simdevice/tests/controls.inc"
#undef SIMDEVICE_CONTROL
  void* handle = nullptr;

  SimDriver() {
    // A private copy: the loader keeps one instance per file.
    auto bytes = read_file(SIMDEVICE_LIBRARY);
    int fd = memfd_create("simdevice-under-test", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("memfd copy of the simulated device failed");
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // The device is linked nodelete, so the copy stays mapped; the memfd
    // stays open with it, keeping its /proc name unique.
#define ZOR_CU(ret, name, params, args) name = reinterpret_cast<decltype(name)>(must(#name));
#include "driver_abi/driver.def"
#undef ZOR_CU
#define SIMDEVICE_CONTROL(name) name = reinterpret_cast<decltype(name)>(must(#name));
#include "simdevice/tests/controls.inc"
#undef SIMDEVICE_CONTROL
  }

  void* must(const char* symbol) {
    void* p = dlsym(handle, symbol);
    if (p == nullptr) throw std::runtime_error(std::string("missing export ") + symbol);
    return p;
  }

  simdevice_ledger ledger() {
    simdevice_ledger l{};
    simdevice_get_ledger(&l);
    return l;
  }

  // cuInit, the primary context of device 0 retained and made current.
  CUcontext init_and_bind(int device = 0) {
    CUcontext ctx = nullptr;
    if (cuInit(0) != 0 || cuDevicePrimaryCtxRetain(&ctx, device) != 0 || cuCtxSetCurrent(ctx) != 0)
      throw std::runtime_error("context setup failed");
    return ctx;
  }

  CUmodule load(const std::string& module_name) {
    CUmodule m = nullptr;
    CUresult r = cuModuleLoad(&m, kernel_module(module_name).c_str());
    if (r != 0) throw std::runtime_error("cuModuleLoad " + module_name + " failed: " + std::to_string(r));
    return m;
  }
};

// Runs work(t, failures) for t = 0 .. threads - 1, each on a thread of its
// own made current in `ctx` first, and gives the failures counted (a
// thread that cannot be bound counts one and still runs its work).
template <class Work>
int failures_on_threads(SimDriver& d, CUcontext ctx, int threads, Work work) {
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      if (d.cuCtxSetCurrent(ctx) != 0) ++failures;  // not CUDA_SUCCESS
      work(t, failures);
    });
  }
  for (auto& thread : pool) thread.join();
  return failures.load();
}

}  // namespace simdevice_test
