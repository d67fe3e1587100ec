// Compiles this project's driver declarations beside NVIDIA's driver header
// and fails the build if any entry point's signature does not match (see
// abi_match.h for what "matches" means). The project's driver types are
// global C declarations, so here they are read into a namespace of their
// own to sit beside NVIDIA's. Built only where NVIDIA's headers are
// installed; nothing from it is linked into the layer.
#include <cuda.h>
#include <cudaProfiler.h>

#include "gantry/src/driver/sys/abi_match.h"

namespace ours {
#include "driver_abi/types.h"

#define ZOR_CU(ret, name, params, args) using name = ret(*) params;
#include "driver_abi/driver.def"
#undef ZOR_CU
}  // namespace ours

// Symbols the table binds in their CUDA 12 form that CUDA 13's header no
// longer declares: it maps the unversioned names to newer symbols with other
// parameters (cuMemAdvise to cuMemAdvise_v2, cuMemPrefetchAsync to
// cuMemPrefetchAsync_v2) and drops cuCtxCreate_v2 for cuCtxCreate_v4. The
// table resolves these symbols by name, so the header has nothing to
// compare them with; they are left out here.
#define ZOR_NOT_IN_HEADER_cuMemAdvise ~, 1
#define ZOR_NOT_IN_HEADER_cuMemPrefetchAsync ~, 1
#define ZOR_NOT_IN_HEADER_cuCtxCreate_v2 ~, 1

#define ZOR_SECOND(a, b, ...) b
#define ZOR_IS_PROBE(...) ZOR_SECOND(__VA_ARGS__, 0, 0)
#define ZOR_CAT_(a, b) a##b
#define ZOR_CAT(a, b) ZOR_CAT_(a, b)
#define ZOR_CHECK_0(name) \
  static_assert(gantry::abi::kFnMatches<decltype(&::name), ours::name>, "signature differs from NVIDIA's: " #name);
#define ZOR_CHECK_1(name)
#define ZOR_CU(ret, name, params, args) ZOR_CAT(ZOR_CHECK_, ZOR_IS_PROBE(ZOR_NOT_IN_HEADER_##name))(name)
#include "driver_abi/driver.def"
#undef ZOR_CU
