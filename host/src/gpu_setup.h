// The GPU objects the host hands to plug-in calls, made with the GPU layer.
//
// open_gpu makes, in order: the context of device 0 (with memory tracking
// under the given limit when one is asked for), the stream the work goes
// on (a fuel-check stream, so that kernel launches are metered, or the
// driver's default stream) and the kernel module loaded from a file.
//
// prepare_gpu adds the challenge: an instance generated from a seed and a
// track, or, without one, a Challenge whose two buffers are empty (seed
// all zero, no queries). With an instance, every round starts with the
// module's gpu_fuel_total at 0 (the first round always: generation's
// launches are not the plug-in's) and its gpu_fuel_budget at the budget
// asked for, and ends by reading the total and scoring the last solution
// handed over on the same stream, with the fuel budget and the
// device-memory limit lifted while scoring runs. The device-memory limit
// covers the instance's own buffers, which are allocated under it.
//
// The returned object holds one reference to each object and releases them
// in the reverse order: challenge, module, stream, context. Create and
// destroy it on one thread; references may be taken from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"
#include "host/src/call_resources.h"
#include "host/src/instance.h"

namespace zor::host {

struct GpuOptions {
  // Device-memory limit in bytes; set: memory tracking on with this limit.
  std::optional<uint64_t> device_memory_limit;
  // Fuel-check stream (launches run the metered-launch protocol) or the
  // driver's default stream.
  bool fuel_check_stream = true;
  // Path of the kernel module.
  std::string module_path;
  // The value stored in the module's gpu_fuel_budget before each round
  // (the module must have that global); none leaves the module's own.
  std::optional<uint64_t> gpu_fuel_budget;
  // Generate this instance as the challenge; none: the empty challenge.
  std::optional<InstanceSpec> instance;
  // Give the text form of each round's scored solution (end_round).
  bool keep_solution_text = false;
};

// The device-properties record handed to plug-ins, which pass it on unread.
struct DeviceProperties {
  uint64_t ordinal = 0;
  char name[256] = {};
};

struct GpuObjects {
  gantry::Arc<gantry::CudaContext> context;
  gantry::Arc<gantry::CudaStream> stream;
  gantry::Arc<gantry::CudaModule> module;
};

// Errors name the step that failed and carry the driver's error text; a
// driver that cannot be loaded at all is one line naming it.
gantry::Result<GpuObjects, std::string> open_gpu(const GpuOptions& options);

// `enter` (may be empty) is told when generation starts and when a round's
// solution is scored; it must outlive the returned object.
gantry::Result<std::unique_ptr<CallResources>, std::string> prepare_gpu(const GpuOptions& options,
                                                                        const PhaseSink& enter = nullptr);

// Runs `body` and turns a panic of the GPU layer (a driver that cannot be
// loaded, say) into an error: GPU work outside a plug-in call goes
// through this.
gantry::Result<void, std::string> catching_gpu_panics(const std::function<gantry::Result<void, std::string>()>& body);

}  // namespace zor::host
