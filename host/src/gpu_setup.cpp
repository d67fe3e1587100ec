#include "host/src/gpu_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "support/panic.h"

namespace zor::host {

namespace {

class GpuResources : public CallResources {
 public:
  GpuResources(gantry::Arc<gantry::CudaContext> context, gantry::Arc<gantry::CudaStream> stream,
               gantry::Arc<gantry::CudaModule> module)
      : context_(std::move(context)), stream_(std::move(stream)), module_(std::move(module)) {
    challenge_.database_vectors = gantry::CudaSlice<float>(stream_.clone(), 0, 0, {}, {});
    challenge_.query_vectors = gantry::CudaSlice<float>(stream_.clone(), 0, 0, {}, {});
    std::memset(challenge_.seed, 0, sizeof challenge_.seed);
    challenge_.query_count = 0;
    challenge_.dimension_count = 250;
    challenge_.database_count = 0;
    auto name = context_->name();
    if (name.ok()) std::strncpy(properties_.name, name.value().c_str(), sizeof properties_.name - 1);
  }

  const abi::Challenge* challenge() const override { return &challenge_; }
  const void* device_properties() const override { return &properties_; }
  abi::ModuleBlock* new_module_reference() override { return module_.clone().into_raw(); }
  abi::StreamBlock* new_stream_reference() override { return stream_.clone().into_raw(); }
  uint64_t module_strong_count() const override { return module_.block()->strong.load(std::memory_order_acquire); }
  uint64_t stream_strong_count() const override { return stream_.block()->strong.load(std::memory_order_acquire); }

 private:
  // Declaration order is release order reversed: the challenge's buffers
  // go first, the context last.
  gantry::Arc<gantry::CudaContext> context_;
  gantry::Arc<gantry::CudaStream> stream_;
  gantry::Arc<gantry::CudaModule> module_;
  abi::Challenge challenge_;
  DeviceProperties properties_;
};

}  // namespace

namespace {

gantry::Result<std::unique_ptr<CallResources>, std::string> make_gpu_objects(const GpuOptions& options) {
  struct stat st;
  if (::stat(options.module_path.c_str(), &st) != 0) {
    return gantry::Err{fmt::format("cannot load the kernel module {}: {}", options.module_path, std::strerror(errno))};
  }
  auto context = gantry::CudaContext::create(0);
  if (!context.ok()) {
    return gantry::Err{fmt::format("cannot create the GPU context of device 0: {}", context.error().display())};
  }
  gantry::Arc<gantry::CudaContext> ctx = std::move(context).value();
  if (options.device_memory_limit) ctx->enable_memory_tracking(*options.device_memory_limit);
  gantry::Arc<gantry::CudaStream> stream =
      options.fuel_check_stream ? gantry::fuel_check_stream(ctx) : gantry::default_stream(ctx);
  auto module = gantry::load_module(ctx, gantry::Ptx::from_file(options.module_path));
  if (!module.ok()) {
    return gantry::Err{
        fmt::format("cannot load the kernel module {}: {}", options.module_path, module.error().display())};
  }
  return std::unique_ptr<CallResources>(
      std::make_unique<GpuResources>(std::move(ctx), std::move(stream), std::move(module).value()));
}

}  // namespace

gantry::Result<std::unique_ptr<CallResources>, std::string> prepare_gpu(const GpuOptions& options) {
  // The GPU layer panics when it cannot open the driver at all; for the
  // host that is a setup failure like any other.
  try {
    return make_gpu_objects(options);
  } catch (const zor::Panic& p) {
    return gantry::Err{fmt::format("cannot prepare the GPU objects: {}", p.message())};
  }
}

}  // namespace zor::host
