// The cuBLAS result layer and CublasError.
//
// Each operation calls one metered cuBLAS wrapper (sys/mod.h) with its
// arguments unchanged, in the entry point's own order, and returns success
// for status 0 or a CublasError holding the status. The operations add no
// metering of their own: each charges exactly what its wrapper charges.
// CublasError is also the error value of the cuBLASLt layer.
// Thread-safety: as the library's; CublasError is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gantry/src/cublas/sys/types.h"
#include "gantry/src/library_error.h"
#include "support/result.h"

namespace gantry {

// One nonzero cuBLAS status (library_error.h). Debug and Display:
// "CublasError(NAME)" ("CublasError(CUBLAS_STATUS_INVALID_VALUE)"), a value
// outside the status list written as its decimal number.
class CublasError : public NamedStatusError<CublasError> {
 public:
  using NamedStatusError::NamedStatusError;
  uint32_t status() const noexcept { return code(); }

  static constexpr std::string_view kTypeName = "CublasError";
  static constexpr uint32_t kUnknownStatus = 14;  // CUBLAS_STATUS_INTERNAL_ERROR
  static constexpr StatusName kStatusNames[] = {
      {0, "CUBLAS_STATUS_SUCCESS"},         {1, "CUBLAS_STATUS_NOT_INITIALIZED"},
      {3, "CUBLAS_STATUS_ALLOC_FAILED"},    {7, "CUBLAS_STATUS_INVALID_VALUE"},
      {8, "CUBLAS_STATUS_ARCH_MISMATCH"},   {11, "CUBLAS_STATUS_MAPPING_ERROR"},
      {13, "CUBLAS_STATUS_EXECUTION_FAILED"}, {14, "CUBLAS_STATUS_INTERNAL_ERROR"},
      {15, "CUBLAS_STATUS_NOT_SUPPORTED"},  {16, "CUBLAS_STATUS_LICENSE_ERROR"},
  };
};

}  // namespace gantry

namespace gantry::cublas::result {

using sys::cublasComputeType_t;
using sys::cublasGemmAlgo_t;
using sys::cublasHandle_t;
using sys::cublasOperation_t;
using sys::cudaDataType;
using sys::cudaStream_t;

// Maps a raw cuBLAS status to the result of a call without outputs.
Result<void, CublasError> check(sys::cublasStatus_t status);

Result<cublasHandle_t, CublasError> create_handle();
Result<void, CublasError> destroy_handle(cublasHandle_t handle);
Result<void, CublasError> set_stream(cublasHandle_t handle, cudaStream_t stream);

Result<void, CublasError> sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                                const float* a, int lda, const float* x, int incx, const float* beta, float* y,
                                int incy);
Result<void, CublasError> dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                                const double* a, int lda, const double* x, int incx, const double* beta, double* y,
                                int incy);

Result<void, CublasError> sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                int n, int k, const float* alpha, const float* a, int lda, const float* b, int ldb,
                                const float* beta, float* c, int ldc);
Result<void, CublasError> dgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                int n, int k, const double* alpha, const double* a, int lda, const double* b,
                                int ldb, const double* beta, double* c, int ldc);

Result<void, CublasError> sgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                                cublasOperation_t transb, int m, int n, int k, const float* alpha,
                                                const float* a, int lda, long long stride_a, const float* b,
                                                int ldb, long long stride_b, const float* beta, float* c, int ldc,
                                                long long stride_c, int batch_count);
Result<void, CublasError> dgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                                cublasOperation_t transb, int m, int n, int k,
                                                const double* alpha, const double* a, int lda,
                                                long long stride_a, const double* b, int ldb, long long stride_b,
                                                const double* beta, double* c, int ldc, long long stride_c,
                                                int batch_count);

Result<void, CublasError> gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                  int n, int k, const void* alpha, const void* a, cudaDataType a_type, int lda,
                                  const void* b, cudaDataType b_type, int ldb, const void* beta, void* c,
                                  cudaDataType c_type, int ldc, cublasComputeType_t compute_type,
                                  cublasGemmAlgo_t algo);
Result<void, CublasError> gemm_strided_batched_ex(cublasHandle_t handle, cublasOperation_t transa,
                                                  cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                                  const void* a, cudaDataType a_type, int lda, long long stride_a,
                                                  const void* b, cudaDataType b_type, int ldb, long long stride_b,
                                                  const void* beta, void* c, cudaDataType c_type, int ldc,
                                                  long long stride_c, int batch_count,
                                                  cublasComputeType_t compute_type, cublasGemmAlgo_t algo);

}  // namespace gantry::cublas::result
