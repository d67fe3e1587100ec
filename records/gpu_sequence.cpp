// Runs one fixed sequence of buffer and launch operations on the simulated
// device and prints the GPU layer's counters as "name value" lines, for the
// platform records: the same sequence must leave the same figures on every
// platform the project builds for.
//
// Sequence: a context with memory tracking on (1 MiB limit), its fuel-check
// stream, alloc_zeros of 256 u32, memcpy_stod of 64 floats; cuBLAS calls
// that charge GPU fuel (cublasCreate_v2, a 4x4x4 cublasSgemm_v2); the
// kernels fill_u32 and add_one_f32 launched on the fuel-check stream (the
// first launch's protocol takes that fuel); cublasDestroy_v2; memcpy_dtov
// of both buffers. The counters are printed while the buffers are alive and
// again after they are released.
//
// cuBLAS is the build's stand-in library (lib/test_stubs/cublas), which must
// come first on the loader path: NVIDIA's exists for one platform only, and
// the wrappers' charges do not depend on what the library does.
//
// Usage: zor_record_gpu_sequence <test_kernels module>
// Exit status 0 on success; 1 with a message on standard error otherwise.
#include <cinttypes>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "gantry/src/lib/rtsig_fuel.h"

namespace {

using namespace gantry;

void print(const char* name, uint64_t value) { std::printf("%s %" PRIu64 "\n", name, value); }

uint64_t load(const uint64_t& counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

void print_counters(const char* stage, const CudaContext& ctx) {
  const std::string prefix = std::string("gpu.") + stage + ".";
  print((prefix + "fuel_used").c_str(), load(__gantry_fuel_used));
  print((prefix + "runtime_signature").c_str(), load(__gantry_runtime_signature));
  print((prefix + "host_memory_used").c_str(), load(__gantry_host_memory_used));
  print((prefix + "device_memory_used").c_str(), load(__gantry_device_memory_used));
  print((prefix + "context_device_memory").c_str(), ctx.get_device_memory_usage());
}

int fail(const char* step, const DriverError& e) {
  std::fprintf(stderr, "zor_record_gpu_sequence: %s failed: %s\n", step, e.display().c_str());
  return 1;
}

int fail(const char* step, int cublas_status) {
  std::fprintf(stderr, "zor_record_gpu_sequence: %s failed with cuBLAS status %d\n", step, cublas_status);
  return 1;
}

LaunchConfig one_thread_per(uint32_t n) {
  LaunchConfig cfg;
  cfg.grid_dim = {(n + 63) / 64, 1, 1};
  cfg.block_dim = {64, 1, 1};
  return cfg;
}

int run(const char* module_path) {
  auto made = CudaContext::create(0);
  if (!made) return fail("creating the context", made.error());
  Arc<CudaContext> ctx = std::move(made.value());
  ctx->enable_memory_tracking(1 << 20);
  Arc<CudaStream> stream = fuel_check_stream(ctx);

  auto module = load_module(ctx, Ptx::from_file(module_path));
  if (!module) return fail("loading the module", module.error());
  auto fill = load_function(module.value(), "fill_u32");
  if (!fill) return fail("looking up fill_u32", fill.error());
  auto add_one = load_function(module.value(), "add_one_f32");
  if (!add_one) return fail("looking up add_one_f32", add_one.error());

  {
    // The launch builder keeps the addresses of its value arguments.
    const uint32_t kWords = 256, kFloats = 64, kFillValue = 7;
    auto words = alloc_zeros<uint32_t>(stream, kWords);
    if (!words) return fail("alloc_zeros", words.error());
    std::vector<float> input(kFloats);
    std::iota(input.begin(), input.end(), 0.5f);
    auto floats = memcpy_stod<float>(stream, std::span<const float>(input));
    if (!floats) return fail("memcpy_stod", floats.error());

    namespace blas = gantry::cublas::sys;
    blas::cublasHandle_t handle = nullptr;
    if (int st = blas::cublasCreate_v2(&handle); st != 0) return fail("cublasCreate_v2", st);
    // The stand-in library reads none of the operands.
    const float one = 1.0f;
    if (int st = blas::cublasSgemm_v2(handle, 0, 0, 4, 4, 4, &one, nullptr, 4, nullptr, 4, &one, nullptr, 4);
        st != 0) {
      return fail("cublasSgemm_v2", st);
    }

    print("gpu.before_launches.fuel_used", load(__gantry_fuel_used));

    LaunchArgs fill_args(stream, fill.value());
    fill_args.push_write(words.value()).push_value(kFillValue).push_value(kWords);
    if (auto r = fill_args.launch(one_thread_per(kWords)); !r) return fail("launching fill_u32", r.error());
    LaunchArgs add_args(stream, add_one.value());
    add_args.push_write(floats.value()).push_value(kFloats);
    if (auto r = add_args.launch(one_thread_per(kFloats)); !r) return fail("launching add_one_f32", r.error());

    if (int st = blas::cublasDestroy_v2(handle); st != 0) return fail("cublasDestroy_v2", st);

    auto words_back = memcpy_dtov(stream, words.value());
    if (!words_back) return fail("memcpy_dtov of the words", words_back.error());
    auto floats_back = memcpy_dtov(stream, floats.value());
    if (!floats_back) return fail("memcpy_dtov of the floats", floats_back.error());
    if (auto r = stream->synchronize(); !r) return fail("synchronising the stream", r.error());

    print("kernels.fill_u32_sum", std::accumulate(words_back.value().begin(), words_back.value().end(), uint64_t{0}));
    // Each float is an exact small value, so the sum is exact in double.
    double float_sum = std::accumulate(floats_back.value().begin(), floats_back.value().end(), 0.0);
    print("kernels.add_one_f32_sum_x2", static_cast<uint64_t>(float_sum * 2));
    print_counters("live", *ctx);
  }
  print_counters("released", *ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zor_record_gpu_sequence <test_kernels module>\n");
    return 1;
  }
  return run(argv[1]);
}
