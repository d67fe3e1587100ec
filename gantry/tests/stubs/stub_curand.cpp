// A stand-in cuRAND library for the CudaRng tests (a recording stand-in,
// recording_stub.h). curandCreateGenerator hands out a
// fixed non-null generator.
#include "gantry/src/curand/sys/types.h"
#include "gantry/tests/stubs/recording_stub.h"

using namespace gantry::curand::sys;

struct Outputs : gantry::testing::stub::NoOutputs {
  using NoOutputs::fill;
  static void fill(curandGenerator_t* gen, curandRngType_t) { *gen = reinterpret_cast<curandGenerator_t>(0x2000); }
};

void gantry::testing::stub::reset_library() {}

#define ZOR_STUB_TABLE "gantry/src/curand/sys/curand.def"
#define ZOR_CURAND(ret, name, params, args) ZOR_STUB_ENTRY(ret, name, params, args)
#include "gantry/tests/stubs/recording_stub.inc"
#undef ZOR_CURAND
