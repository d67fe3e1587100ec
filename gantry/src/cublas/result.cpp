/*
 * Turns cuBLAS status codes into Result values, so callers branch on success or a CublasError and
 * never handle raw statuses. Arguments go to the binding untouched and unchecked, so bad
 * dimensions or handles show up only as whatever status comes back. Nothing is kept between calls:
 * a handle comes from create_handle, is given a stream, serves the operations and ends in
 * destroy_handle, and the caller, such as CudaBlas, keeps that order.
 */
#include "gantry/src/cublas/result.h"

#include "gantry/src/cublas/sys/mod.h"

namespace gantry::cublas::result {

// Every function here passes its status through this one conversion, and CudaBlas also uses it
// directly for its pointer-mode calls.
Result<void, CublasError> check(sys::cublasStatus_t status) { return check_status<CublasError>(status); }

// On success the caller owns the handle and must pass it to destroy_handle once.
Result<cublasHandle_t, CublasError> create_handle() {
  cublasHandle_t handle = nullptr;
  // The error is wrapped again because a Result without a value cannot be returned as one that
  // carries a handle.
  if (auto r = check(sys::cublasCreate_v2(&handle)); !r) return Err(r.error());
  return handle;
}

// A null handle is not filtered out here; CudaBlas::release skips null and clears its copy first,
// so it cannot destroy the same handle twice.
Result<void, CublasError> destroy_handle(cublasHandle_t handle) { return check(sys::cublasDestroy_v2(handle)); }

// The handle gets only the raw stream pointer, which keeps nothing alive; CudaBlas holds a counted
// reference beside it for that reason.
Result<void, CublasError> set_stream(cublasHandle_t handle, cudaStream_t stream) {
  return check(sys::cublasSetStream_v2(handle, stream));
}

// m and n describe the matrix as stored, before trans applies. With m=2 and n=3, x has 3 elements
// and y has 2; transposed, x has 2 and y has 3.
Result<void, CublasError> sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                                const float* a, int lda, const float* x, int incx, const float* beta, float* y,
                                int incy) {
  return check(sys::cublasSgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy));
}

// The handle's pointer mode decides whether alpha and beta are read from host or device memory.
Result<void, CublasError> dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                                const double* a, int lda, const double* x, int incx, const double* beta, double* y,
                                int incy) {
  return check(sys::cublasDgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy));
}

// The only operation here whose charge grows with its size: m=2, n=3, k=4 costs 2*3*4*5 = 120, and
// a zero dimension costs 0.
Result<void, CublasError> sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                int n, int k, const float* alpha, const float* a, int lda, const float* b, int ldb,
                                const float* beta, float* c, int ldc) {
  return check(sys::cublasSgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

// Unlike sgemm, this costs a flat 5 at any size.
Result<void, CublasError> dgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                int n, int k, const double* alpha, const double* a, int lda, const double* b,
                                int ldb, const double* beta, double* c, int ldc) {
  return check(sys::cublasDgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

// Strides count elements, not bytes: with stride_a=6, the matrix of batch 2 starts at a + 12. The
// charge stays 5 whatever batch_count is.
Result<void, CublasError> sgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                                cublasOperation_t transb, int m, int n, int k, const float* alpha,
                                                const float* a, int lda, long long stride_a, const float* b,
                                                int ldb, long long stride_b, const float* beta, float* c, int ldc,
                                                long long stride_c, int batch_count) {
  return check(sys::cublasSgemmStridedBatched(handle, transa, transb, m, n, k, alpha, a, lda, stride_a, b, ldb,
                                              stride_b, beta, c, ldc, stride_c, batch_count));
}

Result<void, CublasError> dgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                                cublasOperation_t transb, int m, int n, int k,
                                                const double* alpha, const double* a, int lda,
                                                long long stride_a, const double* b, int ldb, long long stride_b,
                                                const double* beta, double* c, int ldc, long long stride_c,
                                                int batch_count) {
  return check(sys::cublasDgemmStridedBatched(handle, transa, transb, m, n, k, alpha, a, lda, stride_a, b, ldb,
                                              stride_b, beta, c, ldc, stride_c, batch_count));
}

// The pointers are untyped, so the compiler cannot catch a type tag that disagrees with the data
// behind it.
Result<void, CublasError> gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                  int n, int k, const void* alpha, const void* a, cudaDataType a_type, int lda,
                                  const void* b, cudaDataType b_type, int ldb, const void* beta, void* c,
                                  cudaDataType c_type, int ldc, cublasComputeType_t compute_type,
                                  cublasGemmAlgo_t algo) {
  return check(sys::cublasGemmEx(handle, transa, transb, m, n, k, alpha, a, a_type, lda, b, b_type, ldb, beta, c,
                                 c_type, ldc, compute_type, algo));
}

Result<void, CublasError> gemm_strided_batched_ex(cublasHandle_t handle, cublasOperation_t transa,
                                                  cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                                  const void* a, cudaDataType a_type, int lda, long long stride_a,
                                                  const void* b, cudaDataType b_type, int ldb, long long stride_b,
                                                  const void* beta, void* c, cudaDataType c_type, int ldc,
                                                  long long stride_c, int batch_count,
                                                  cublasComputeType_t compute_type, cublasGemmAlgo_t algo) {
  return check(sys::cublasGemmStridedBatchedEx(handle, transa, transb, m, n, k, alpha, a, a_type, lda, stride_a, b,
                                               b_type, ldb, stride_b, beta, c, c_type, ldc, stride_c, batch_count,
                                               compute_type, algo));
}

}  // namespace gantry::cublas::result
