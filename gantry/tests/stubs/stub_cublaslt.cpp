// A stand-in cuBLASLt library for the CudaBlasLT and result-layer tests (a
// recording stand-in, recording_stub.h). cublasLtCreate
// and the descriptor creations hand out fixed non-null handles, and the
// algorithm heuristic answers with the count and state a test sets
// (zor_stub_set_heuristic; one algorithm in a usable state until then).
#include "gantry/src/cublaslt/sys/types.h"
#include "gantry/tests/stubs/recording_stub.h"

using namespace gantry::cublaslt::sys;

namespace {
int g_heuristic_count = 1;
int g_heuristic_state = 0;
}  // namespace

struct Outputs : gantry::testing::stub::NoOutputs {
  using NoOutputs::fill;
  static void fill(cublasLtHandle_t* handle) { *handle = reinterpret_cast<cublasLtHandle_t>(0x3000); }
  static void fill(cublasLtMatrixLayout_t* layout, cudaDataType, uint64_t, uint64_t, int64_t) {
    *layout = reinterpret_cast<cublasLtMatrixLayout_t>(0x3100);
  }
  static void fill(cublasLtMatmulDesc_t* desc, cublasComputeType_t, cudaDataType) {
    *desc = reinterpret_cast<cublasLtMatmulDesc_t>(0x3200);
  }
  static void fill(cublasLtMatmulPreference_t* pref) { *pref = reinterpret_cast<cublasLtMatmulPreference_t>(0x3300); }
  static void fill(cublasLtHandle_t, cublasLtMatmulDesc_t, cublasLtMatrixLayout_t, cublasLtMatrixLayout_t,
                   cublasLtMatrixLayout_t, cublasLtMatrixLayout_t, cublasLtMatmulPreference_t, int requested,
                   cublasLtMatmulHeuristicResult_t* results, int* returned) {
    *returned = g_heuristic_count < requested ? g_heuristic_count : requested;
    if (*returned > 0) {
      results[0] = {};
      results[0].algo.data[0] = 77;
      results[0].state = g_heuristic_state;
    }
  }
};

void gantry::testing::stub::reset_library() {
  g_heuristic_count = 1;
  g_heuristic_state = 0;
}

extern "C" __attribute__((visibility("default"))) void zor_stub_set_heuristic(int count, int state) {
  g_heuristic_count = count;
  g_heuristic_state = state;
}

#define ZOR_STUB_TABLE "gantry/src/cublaslt/sys/cublaslt.def"
#define ZOR_CUBLASLT(ret, name, params, args) ZOR_STUB_ENTRY(ret, name, params, args)
#include "gantry/tests/stubs/recording_stub.inc"
#undef ZOR_CUBLASLT
