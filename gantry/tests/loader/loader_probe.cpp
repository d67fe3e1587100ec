// A child process for the loader's tests. It counts every dlopen the layer
// makes (this executable's own dlopen is the one the statically linked
// layer calls) and reports what happened on standard output:
//   loader_probe driver       open the driver table
//   loader_probe concurrent   eight threads open the driver table at once
//   loader_probe driver_only  open the driver, then list other NVIDIA
//                             libraries mapped into the process
// Output lines: "opened=<path>", "attempts=<n>", "opens=<n>",
// "same_table=<0|1>", "others=<names>", or "panic=<message>" (exit 3).
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gantry/src/driver/sys/mod.h"
#include "support/panic.h"

namespace {
std::atomic<int> g_attempts{0};
std::atomic<int> g_opens{0};
}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using Fn = void* (*)(const char*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
  g_attempts.fetch_add(1);
  void* h = real(file, mode);
  if (h != nullptr) g_opens.fetch_add(1);
  return h;
}

namespace {

std::string path_of(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "?";
  return map->l_name;
}

void report_counts() {
  std::printf("attempts=%d\nopens=%d\n", g_attempts.load(), g_opens.load());
}

int others_cb(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  const char* name = info->dlpi_name;
  for (const char* lib : {"libcublas", "libcublasLt", "libcurand", "libnvrtc", "libcudart"}) {
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strncmp(base, lib, std::strlen(lib)) == 0) *out += std::string(base) + ",";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "driver";
  try {
    if (mode == "concurrent") {
      std::atomic<int> ready{0};
      std::vector<const gantry::driver::sys::Lib*> seen(8, nullptr);
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < 8) {
          }
          seen[i] = &gantry::driver::sys::culib();
        });
      }
      for (auto& t : threads) t.join();
      bool same = true;
      for (auto* p : seen) same = same && p == seen[0];
      std::printf("same_table=%d\n", same ? 1 : 0);
      report_counts();
      return 0;
    }
    const gantry::driver::sys::Lib& lib = gantry::driver::sys::culib();
    std::printf("opened=%s\n", path_of(lib.handle).c_str());
    report_counts();
    if (mode == "driver_only") {
      (void)gantry::driver::sys::cuInit(0);
      std::string others;
      dl_iterate_phdr(others_cb, &others);
      std::printf("others=%s\n", others.c_str());
    }
    return 0;
  } catch (const zor::Panic& p) {
    std::printf("panic=%s\n", p.message().c_str());
    report_counts();
    return 3;
  }
}
