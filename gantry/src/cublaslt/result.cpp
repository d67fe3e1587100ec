/*
 * Wraps the C entry points of cuBLASLt so that callers get a Result instead of a status code and
 * output pointers. The create functions pass the address of a local handle and return its value
 * only once the status has been checked, while the setters and destroy functions pass on the
 * status alone. Handles come back raw: nothing here frees them, so the caller must give each one
 * to its matching destroy function. The heuristic query also turns an empty or unusable answer
 * into an error, and the multiplication reorders its arguments.
 */
#include "gantry/src/cublaslt/result.h"

#include "gantry/src/cublaslt/sys/mod.h"

namespace gantry::cublaslt::result {

// Fixes the error type of the shared status check, so every wrapper below reports failures in the
// same way.
Result<void, CublasError> check(cublasStatus_t status) { return check_status<CublasError>(status); }

Result<cublasLtHandle_t, CublasError> create_handle() {
  cublasLtHandle_t handle = nullptr;
  if (auto r = check(sys::cublasLtCreate(&handle)); !r) return Err(r.error());
  return handle;
}

Result<void, CublasError> destroy_handle(cublasLtHandle_t handle) { return check(sys::cublasLtDestroy(handle)); }

Result<cublasLtMatrixLayout_t, CublasError> create_matrix_layout(cudaDataType type, uint64_t rows, uint64_t cols,
                                                                 int64_t ld) {
  cublasLtMatrixLayout_t layout = nullptr;
  if (auto r = check(sys::cublasLtMatrixLayoutCreate(&layout, type, rows, cols, ld)); !r) return Err(r.error());
  return layout;
}

Result<void, CublasError> set_matrix_layout_attribute(cublasLtMatrixLayout_t layout,
                                                      cublasLtMatrixLayoutAttribute_t attr, const void* buf,
                                                      size_t size) {
  // The size must be the width of the value behind buf, such as 4 for a batch count and 8 for a
  // stride. Nothing here compares it with the attribute.
  return check(sys::cublasLtMatrixLayoutSetAttribute(layout, attr, buf, size));
}

Result<void, CublasError> destroy_matrix_layout(cublasLtMatrixLayout_t layout) {
  return check(sys::cublasLtMatrixLayoutDestroy(layout));
}

Result<cublasLtMatmulDesc_t, CublasError> create_matmul_desc(cublasComputeType_t compute_type,
                                                             cudaDataType scale_type) {
  cublasLtMatmulDesc_t desc = nullptr;
  if (auto r = check(sys::cublasLtMatmulDescCreate(&desc, compute_type, scale_type)); !r) return Err(r.error());
  return desc;
}

Result<void, CublasError> set_matmul_desc_attribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                                    const void* buf, size_t size) {
  return check(sys::cublasLtMatmulDescSetAttribute(desc, attr, buf, size));
}

Result<void, CublasError> destroy_matmul_desc(cublasLtMatmulDesc_t desc) {
  return check(sys::cublasLtMatmulDescDestroy(desc));
}

Result<cublasLtMatmulPreference_t, CublasError> create_matmul_pref() {
  cublasLtMatmulPreference_t pref = nullptr;
  if (auto r = check(sys::cublasLtMatmulPreferenceCreate(&pref)); !r) return Err(r.error());
  return pref;
}

Result<void, CublasError> set_matmul_pref_attribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
                                                    size_t size) {
  return check(sys::cublasLtMatmulPreferenceSetAttribute(pref, attr, buf, size));
}

Result<void, CublasError> destroy_matmul_pref(cublasLtMatmulPreference_t pref) {
  return check(sys::cublasLtMatmulPreferenceDestroy(pref));
}

Result<cublasLtMatmulAlgo_t, CublasError> get_matmul_algo_heuristic(
    cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
    cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d, cublasLtMatmulPreference_t pref) {
  // Room for a single answer, which must stay in step with the requested count of 1 passed below;
  // a larger request would let the library write past it.
  cublasLtMatmulHeuristicResult_t heuristic{};
  int returned = 0;
  if (auto r = check(sys::cublasLtMatmulAlgoGetHeuristic(handle, desc, a, b, c, d, pref, 1, &heuristic, &returned));
      !r) {
    return Err(r.error());
  }
  constexpr uint32_t kNotSupported = 15;
  // A successful call may still find no algorithm. The count has to be tested before the state,
  // because an unfilled result is still all zeros and its state of 0 would pass as usable.
  if (returned == 0) return Err(CublasError(kNotSupported));
  if (heuristic.state != 0) return Err(CublasError(static_cast<uint32_t>(heuristic.state)));
  // Only the algorithm is copied out; the workspace size and wave count in the answer are dropped.
  return heuristic.algo;
}

Result<void, CublasError> matmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha,
                                 const void* beta, const void* a, cublasLtMatrixLayout_t a_layout, const void* b,
                                 cublasLtMatrixLayout_t b_layout, const void* c, cublasLtMatrixLayout_t c_layout,
                                 void* d, cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo,
                                 void* workspace, size_t workspace_size, cudaStream_t stream) {
  // Beta moves from fourth place in this function to eighth in the library's call, after B's
  // layout. Alpha, beta, A, B and C are all const void pointers, so the compiler would not notice
  // a swap.
  return check(sys::cublasLtMatmul(handle, desc, alpha, a, a_layout, b, b_layout, beta, c, c_layout, d, d_layout,
                                   algo, workspace, workspace_size, stream));
}

}  // namespace gantry::cublaslt::result
