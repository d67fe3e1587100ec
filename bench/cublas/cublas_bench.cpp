// bench_cublas: cublasSgemm_v2 on the simulated device, called through the
// GPU layer's metered wrapper and waited for with cuStreamSynchronize,
// beside OpenBLAS's cblas_sgemm on the same matrices called directly.
// Both use the one OpenBLAS of the process with the same thread count, in
// alternating rounds of one run; the table gives the medians and their
// ratio (the simulated call's cost over the BLAS's).
//
// Usage: bench_cublas [SIZE...] [--threads N] [--repeat N]
//   SIZE: m = n = k of a square product (default 1000).
#include <cblas.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/common/bench_main.h"
#include "gantry/src/cublas/sys/mod.h"

namespace {

using namespace zor::bench;
namespace cu = gantry::driver::sys;
namespace blas = gantry::cublas::sys;

void check(int status, const char* what) {
  if (status != 0) fail(std::string(what) + " failed with status " + std::to_string(status));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv, "bench_cublas", 15, {1000});
  check(cu::cuInit(0), "cuInit");
  CUdevice device = 0;
  CUcontext ctx = nullptr;
  check(cu::cuDeviceGet(&device, 0), "cuDeviceGet");
  check(cu::cuDevicePrimaryCtxRetain(&ctx, device), "cuDevicePrimaryCtxRetain");
  check(cu::cuCtxSetCurrent(ctx), "cuCtxSetCurrent");
  set_launch_threads(options.threads);
  CUstream stream = nullptr;
  check(cu::cuStreamCreate(&stream, 0), "cuStreamCreate");
  blas::cublasHandle_t handle = nullptr;
  check(blas::cublasCreate_v2(&handle), "cublasCreate_v2");
  check(blas::cublasSetStream_v2(handle, stream), "cublasSetStream_v2");
  // After the handle: the simulated cuBLAS sets the BLAS's threads when the
  // first handle is made; both sides then use this count.
  openblas_set_num_threads(static_cast<int>(options.threads));

  std::printf("simulated cublasSgemm_v2 beside cblas_sgemm, %u BLAS threads, median of %u alternating rounds\n\n",
              options.threads, options.repeat);
  std::printf("| m = n = k | cblas_sgemm ms | simulated cublasSgemm_v2 ms | ratio |\n");
  std::printf("|---:|---:|---:|---:|\n");
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (const uint32_t size : options.query_counts) {
    const size_t elements = size_t{size} * size;
    std::vector<float> host_a(elements), host_b(elements), host_c(elements, 0.0f);
    for (float& x : host_a) x = uniform(rng);
    for (float& x : host_b) x = uniform(rng);
    CUdeviceptr a = 0, b = 0, c = 0;
    check(cu::cuMemAlloc_v2(&a, elements * 4), "cuMemAlloc_v2");
    check(cu::cuMemAlloc_v2(&b, elements * 4), "cuMemAlloc_v2");
    check(cu::cuMemAlloc_v2(&c, elements * 4), "cuMemAlloc_v2");
    check(cu::cuMemcpyHtoD_v2(a, host_a.data(), elements * 4), "cuMemcpyHtoD_v2");
    check(cu::cuMemcpyHtoD_v2(b, host_b.data(), elements * 4), "cuMemcpyHtoD_v2");
    const float one = 1.0f, zero = 0.0f;
    const int n = static_cast<int>(size);
    auto direct = [&] {
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, one, host_a.data(), n, host_b.data(), n, zero,
                  host_c.data(), n);
    };
    auto simulated = [&] {
      check(blas::cublasSgemm_v2(handle, 0, 0, n, n, n, &one, reinterpret_cast<float*>(a), n,
                                 reinterpret_cast<float*>(b), n, &zero, reinterpret_cast<float*>(c), n),
            "cublasSgemm_v2");
      check(cu::cuStreamSynchronize(stream), "cuStreamSynchronize");
    };
    direct();  // warm-up: the BLAS's threads and buffers
    simulated();
    std::vector<double> direct_ms, simulated_ms;
    for (unsigned r = 0; r < options.repeat; ++r) {
      Clock::time_point start = Clock::now();
      direct();
      direct_ms.push_back(milliseconds_since(start));
      start = Clock::now();
      simulated();
      simulated_ms.push_back(milliseconds_since(start));
    }
    // The two products must agree, or the timing compares different work.
    std::vector<float> device_c(elements);
    check(cu::cuMemcpyDtoH_v2(device_c.data(), c, elements * 4), "cuMemcpyDtoH_v2");
    if (device_c != host_c) fail("the simulated product differs from cblas_sgemm's");
    const double d = median(direct_ms), s = median(simulated_ms);
    std::printf("| %u | %.2f | %.2f | %.3f |\n", size, d, s, s / d);
    for (CUdeviceptr p : {a, b, c}) check(cu::cuMemFree_v2(p), "cuMemFree_v2");
  }
  check(blas::cublasDestroy_v2(handle), "cublasDestroy_v2");
  check(cu::cuStreamDestroy_v2(stream), "cuStreamDestroy_v2");
  check(cu::cuDevicePrimaryCtxRelease_v2(device), "cuDevicePrimaryCtxRelease_v2");
  return 0;
}
