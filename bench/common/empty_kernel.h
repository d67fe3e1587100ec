// What the launch benchmarks launch: a context on device 0, the test
// kernels' module with its empty kernel, and a fuel-check stream for the
// metered launch. The benchmark defines ZOR_KERNEL_DIR, the folder of
// test_kernels.so.
#pragma once

#include <string>
#include <utility>

#include "bench/common/bench_main.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"

namespace zor::bench {

struct EmptyKernelSetup {
  gantry::Arc<gantry::CudaContext> ctx;
  gantry::Arc<gantry::CudaModule> module;
  gantry::CudaFunction empty;
  gantry::Arc<gantry::CudaStream> fuel_check;

  EmptyKernelSetup() {
    auto c = gantry::CudaContext::create(0);
    if (!c.ok()) fail("context: " + c.error().display());
    ctx = std::move(c.value());
    auto m = gantry::load_module(ctx, gantry::Ptx::from_file(std::string(ZOR_KERNEL_DIR) + "/test_kernels.so"));
    if (!m.ok()) fail("module: " + m.error().display());
    module = std::move(m.value());
    auto f = gantry::load_function(module, "empty_kernel");
    if (!f.ok()) fail("empty_kernel: " + f.error().display());
    empty = std::move(f.value());
    fuel_check = gantry::fuel_check_stream(ctx);
  }
};

}  // namespace zor::bench
