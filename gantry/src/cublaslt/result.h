// The cuBLASLt result layer. Errors are CublasError (cuBLASLt shares
// cuBLAS's status values).
//
// Each operation makes sure the cuBLASLt table is loaded, calls one entry
// point with the caller's arguments and returns success for status 0 or the
// status as a CublasError. Nothing here is metered.
// Thread-safety: as the library's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gantry/src/cublas/result.h"
#include "gantry/src/cublaslt/sys/types.h"
#include "support/result.h"

namespace gantry::cublaslt::result {

using namespace gantry::cublaslt::sys;

Result<void, CublasError> check(cublasStatus_t status);

Result<cublasLtHandle_t, CublasError> create_handle();
Result<void, CublasError> destroy_handle(cublasLtHandle_t handle);

Result<cublasLtMatrixLayout_t, CublasError> create_matrix_layout(cudaDataType type, uint64_t rows, uint64_t cols,
                                                                 int64_t ld);
Result<void, CublasError> set_matrix_layout_attribute(cublasLtMatrixLayout_t layout,
                                                      cublasLtMatrixLayoutAttribute_t attr, const void* buf,
                                                      size_t size);
Result<void, CublasError> destroy_matrix_layout(cublasLtMatrixLayout_t layout);

Result<cublasLtMatmulDesc_t, CublasError> create_matmul_desc(cublasComputeType_t compute_type,
                                                             cudaDataType scale_type);
Result<void, CublasError> set_matmul_desc_attribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                                    const void* buf, size_t size);
Result<void, CublasError> destroy_matmul_desc(cublasLtMatmulDesc_t desc);

Result<cublasLtMatmulPreference_t, CublasError> create_matmul_pref();
Result<void, CublasError> set_matmul_pref_attribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
                                                    size_t size);
Result<void, CublasError> destroy_matmul_pref(cublasLtMatmulPreference_t pref);

// Asks for exactly one algorithm. None returned gives status 15
// (CUBLAS_STATUS_NOT_SUPPORTED); a returned entry with a nonzero state gives
// that state.
Result<cublasLtMatmulAlgo_t, CublasError> get_matmul_algo_heuristic(
    cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
    cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d, cublasLtMatmulPreference_t pref);

// D = alpha * op(A) op(B) + beta * C. alpha and beta come right after the
// descriptor here; the library receives them in its own order.
Result<void, CublasError> matmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha,
                                 const void* beta, const void* a, cublasLtMatrixLayout_t a_layout, const void* b,
                                 cublasLtMatrixLayout_t b_layout, const void* c, cublasLtMatrixLayout_t c_layout,
                                 void* d, cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo,
                                 void* workspace, size_t workspace_size, cudaStream_t stream);

}  // namespace gantry::cublaslt::result
