// A stand-in driver library for the loader's tests: exports every entry
// point of driver.def, each returning CUDA_ERROR_NOT_SUPPORTED (801). Built
// once complete and once with one entry point hidden (missing_symbol.map).
#include "driver_abi/types.h"

#define ZOR_CU(ret, name, params, args) \
  extern "C" __attribute__((visibility("default"))) ret name params { return 801; }
#include "driver_abi/driver.def"
#undef ZOR_CU
