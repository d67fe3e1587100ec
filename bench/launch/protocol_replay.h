// The driver calls of one metered launch, made straight to the driver.
//
// replay_metered_launch makes exactly the calls that LaunchArgs::launch
// makes for a kernel without parameters on a fuel-check stream whose
// context is current, in single-stream mode with event tracking on, and
// whose module has a "finalize_kernel": binding, the kernel, the lookup of
// finalize_kernel, the three one-element buffers with their events, the
// finalize launch, the verdict's copy and the releases. It goes through the
// driver's table only (no checks, no results, no buffers), so its cost is
// the floor that the layer's own work sits on. protocol_replay_test holds
// its sequence to the one the layer makes.
#pragma once

#include <cstdint>

#include "driver_abi/types.h"

namespace zor::bench {

struct ReplayTarget {
  CUcontext context;   // current on the calling thread
  CUmodule module;     // holds "finalize_kernel"
  CUfunction kernel;   // takes no parameters
  CUstream stream;     // the fuel-check stream's handle
};

// Makes the calls; the first failing status ends the replay and is
// returned (0 when all succeeded). The verdict read back goes to *verdict.
CUresult replay_metered_launch(const ReplayTarget& target, uint64_t fuel, uint64_t* verdict);

}  // namespace zor::bench
