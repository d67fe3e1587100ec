// The tiled sgemm example kernel (kernels/examples/sgemm_tiled.cu) on the
// simulated device with one launch worker, beside the plain C++ blocked
// triple loop of kernels/examples/reference.h on one core; and the same
// kernel from its checked module in the checking mode beside the normal
// module. Rounds alternate between the two sides of each pair, so both see
// the same machine load; the figure is the ratio of the medians. Both
// sides give the same bits, which is checked.
//
//   build/bin/bench_kernels_sgemm [SIZE...] [--repeat N] [--check-size N]
//
// SIZE: square matrix sizes (default 256 512); --repeat: rounds per side
// (default 5); --check-size: the size of the checking-mode pair (default
// 128; 0 leaves it out).
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver_abi/types.h"
#include "kernels/examples/reference.h"
#include "simdevice/include/simdevice/controls.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_kernels_sgemm: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

unsigned parse_count(const char* text, const char* what, unsigned low) {
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < low || n > 8192) fail(std::string("bad ") + what + ": " + text);
  return static_cast<unsigned>(n);
}

struct Driver {
#define ZOR_CU(ret, name, params, args) ret(*name) params = nullptr;
#include "driver_abi/driver.def"
#undef ZOR_CU
  decltype(&simdevice_set_launch_threads) set_launch_threads = nullptr;
  decltype(&simdevice_set_check_mode) set_check_mode = nullptr;
  decltype(&simdevice_set_stream_mode) set_stream_mode = nullptr;

  Driver() {
    void* h = dlopen(SIMDEVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) fail(std::string("dlopen: ") + dlerror());
#define ZOR_CU(ret, name, params, args) name = reinterpret_cast<decltype(name)>(dlsym(h, #name));
#include "driver_abi/driver.def"
#undef ZOR_CU
    set_launch_threads = reinterpret_cast<decltype(set_launch_threads)>(dlsym(h, "simdevice_set_launch_threads"));
    set_check_mode = reinterpret_cast<decltype(set_check_mode)>(dlsym(h, "simdevice_set_check_mode"));
    set_stream_mode = reinterpret_cast<decltype(set_stream_mode)>(dlsym(h, "simdevice_set_stream_mode"));
    if (set_launch_threads == nullptr || set_check_mode == nullptr || set_stream_mode == nullptr)
      fail("the device exports no controls");
    CUcontext ctx = nullptr;
    if (cuInit(0) != 0 || cuDevicePrimaryCtxRetain(&ctx, 0) != 0 || cuCtxSetCurrent(ctx) != 0)
      fail("context setup failed");
    set_launch_threads(1);  // one core for the kernel, as for the loop
    set_stream_mode(SIMDEVICE_STREAMS_INLINE);
  }

  // sgemm_tiled of the module loaded with the checking mode as given (in
  // the checking mode the device loads the checked module).
  CUfunction sgemm(bool checked) {
    set_check_mode(checked ? 1 : 0);
    CUmodule module = nullptr;
    CUfunction f = nullptr;
    std::string path = std::string(ZOR_KERNEL_DIR) + "/examples.so";
    if (cuModuleLoad(&module, path.c_str()) != 0 || cuModuleGetFunction(&f, module, "sgemm_tiled") != 0)
      fail("cannot load sgemm_tiled from " + path);
    return f;
  }
};

struct Problem {
  uint32_t n;
  std::vector<float> a, b, want;
  CUdeviceptr da = 0, db = 0, dc = 0;
};

Problem make_problem(Driver& d, uint32_t n) {
  Problem p{n, std::vector<float>(size_t{n} * n), std::vector<float>(size_t{n} * n),
            std::vector<float>(size_t{n} * n)};
  std::mt19937 rng(n);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : p.a) x = dist(rng);
  for (float& x : p.b) x = dist(rng);
  size_t bytes = p.a.size() * sizeof(float);
  if (d.cuMemAlloc_v2(&p.da, bytes) != 0 || d.cuMemAlloc_v2(&p.db, bytes) != 0 || d.cuMemAlloc_v2(&p.dc, bytes) != 0 ||
      d.cuMemcpyHtoD_v2(p.da, p.a.data(), bytes) != 0 || d.cuMemcpyHtoD_v2(p.db, p.b.data(), bytes) != 0)
    fail("device buffers");
  return p;
}

double time_loop(Problem& p) {
  auto start = Clock::now();
  examples_reference::sgemm_blocked(p.a.data(), p.b.data(), p.want.data(), p.n, p.n, p.n);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_kernel(Driver& d, CUfunction f, Problem& p, bool checking) {
  d.set_check_mode(checking ? 1 : 0);
  uint32_t n = p.n;
  void* params[] = {&p.da, &p.db, &p.dc, &n, &n, &n};
  unsigned grid = (n + 63) / 64;  // 64 × 64 tiles of c
  auto start = Clock::now();
  if (d.cuLaunchKernel(f, grid, grid, 1, 16, 16, 1, 0, nullptr, params, nullptr) != 0 || d.cuCtxSynchronize() != 0)
    fail("sgemm_tiled launch failed");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::vector<float> got(size_t{n} * n);
  if (d.cuMemcpyDtoH_v2(got.data(), p.dc, got.size() * sizeof(float)) != 0) fail("copy back");
  if (std::memcmp(got.data(), p.want.data(), got.size() * sizeof(float)) != 0)
    fail("sgemm_tiled and the blocked loop differ for n = " + std::to_string(n));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes;
  unsigned repeat = 5, check_size = 128;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) repeat = parse_count(argv[++i], "repeat count", 1);
    else if (arg == "--check-size" && i + 1 < argc) check_size = parse_count(argv[++i], "check size", 0);
    else sizes.push_back(parse_count(argv[i], "size", 1));
  }
  if (sizes.empty()) sizes = {256, 512};

  Driver d;
  CUfunction normal = d.sgemm(false);
  std::printf("| n × n × n | blocked loop, 1 core (ms) | tiled kernel, 1 worker (ms) | kernel / loop |\n");
  std::printf("|---|---|---|---|\n");
  for (uint32_t n : sizes) {
    Problem p = make_problem(d, n);
    std::vector<double> loop, kernel;
    for (unsigned r = 0; r < repeat; ++r) {
      loop.push_back(time_loop(p));
      kernel.push_back(time_kernel(d, normal, p, false));
    }
    std::printf("| %u | %.1f | %.1f | %.2f× |\n", n, median(loop), median(kernel), median(kernel) / median(loop));
    std::fflush(stdout);
  }
  if (check_size == 0) return 0;

  CUfunction checked = d.sgemm(true);
  Problem p = make_problem(d, check_size);
  time_loop(p);  // the reference result
  std::vector<double> plain, checking;
  for (unsigned r = 0; r < repeat; ++r) {
    plain.push_back(time_kernel(d, normal, p, false));
    checking.push_back(time_kernel(d, checked, p, true));
  }
  std::printf("\n| n × n × n | normal module (ms) | checked module, checking mode (ms) | slowdown |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| %u | %.2f | %.1f | %.0f× |\n", check_size, median(plain), median(checking),
              median(checking) / median(plain));
  return 0;
}
