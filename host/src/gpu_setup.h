// The GPU objects the host hands to plug-in calls, made with the GPU layer.
//
// prepare_gpu makes, in order: the context of device 0 (with memory
// tracking under the given limit when one is asked for), the stream the
// calls work on (a fuel-check stream, so that kernel launches are metered,
// or the driver's default stream), the kernel module loaded from a file,
// and a Challenge whose two buffers are empty and live on that stream
// (seed all zero, no queries). The returned object holds one reference to
// each and releases them in the reverse order: challenge, module, stream,
// context. Create and destroy it on one thread; references may be taken
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gantry/src/result.h"
#include "host/src/call_resources.h"

namespace zor::host {

struct GpuOptions {
  // Device-memory limit in bytes; set: memory tracking on with this limit.
  std::optional<uint64_t> device_memory_limit;
  // Fuel-check stream (launches run the metered-launch protocol) or the
  // driver's default stream.
  bool fuel_check_stream = true;
  // Path of the kernel module.
  std::string module_path;
};

// The device-properties record handed to plug-ins, which pass it on unread.
struct DeviceProperties {
  uint64_t ordinal = 0;
  char name[256] = {};
};

// Errors name the step that failed and carry the driver's error text (or
// the GPU layer's panic message when the driver cannot be loaded).
gantry::Result<std::unique_ptr<CallResources>, std::string> prepare_gpu(const GpuOptions& options);

}  // namespace zor::host
