// Scoring: the average distance between each query and the database
// vector a Solution chose for it, summed by the module's kernel
// "evaluate_total_distance" in one GPU thread and divided on the host in
// 32-bit floats.
//
// Errors: "Invalid number of indexes. Expected: Q, Actual: N" (before any
// GPU work), "Invalid index in solution" (kernel code 1), "Unknown error
// code: C" (any other code), or the DriverError of the failing step.
// Ownership: the challenge and solution are borrowed; one counted
// reference each to `module` and `stream` passes in and is released before
// returning, on every path. Nothing of the evaluation survives it.
#pragma once

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"
#include "plugin/src/error_object.h"

namespace zor::vector_search {

gantry::Result<float, plugin::OwnedError> evaluate_average_distance(const Challenge& challenge,
                                                                   const Solution& solution,
                                                                   gantry::Arc<gantry::CudaModule> module,
                                                                   gantry::Arc<gantry::CudaStream> stream);

}  // namespace zor::vector_search
