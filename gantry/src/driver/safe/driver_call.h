// The status of a driver call on the layer's hot paths (launches, buffers,
// events), turned into a result where the call is made. These paths call
// the binding's inline wrappers (sys/mod.h) directly; the result layer
// (driver/result.h) does the same for every other call, one call further
// away.
#pragma once

#include <cstdint>

#include "gantry/src/driver/result.h"
#include "gantry/src/driver/sys/mod.h"

namespace gantry::detail {

inline Result<void, DriverError> status_result(CUresult status) {
  if (status == 0) [[likely]] return {};
  return Err(DriverError(static_cast<uint32_t>(status)));
}

}  // namespace gantry::detail
