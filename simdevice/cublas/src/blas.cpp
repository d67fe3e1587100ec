// The matrix products: gemm, gemv and strided batched gemm in single and
// double precision, and GemmEx / GemmStridedBatchedEx for 32-bit float data
// and compute. Arguments are checked as cuBLAS checks them when the call
// is made (CUBLAS_STATUS_INVALID_VALUE); the product itself is computed by
// the BLAS (column-major, as cuBLAS) in stream order (queue.h).
#include <cblas.h>

#include <algorithm>
#include <cstdint>

#include "simdevice/cublas/src/entry_points.h"
#include "simdevice/cublas/src/handle.h"
#include "simdevice/cublas/src/queue.h"

namespace simcublas {
namespace {

// The wrappers below pass cublasOperation_t values as plain int, so a caller can hand in any
// number. to_cblas treats everything except kOpN as a transpose, so this test has to come first or
// an unknown code would silently run as one.
bool valid_op(int op) { return op == kOpN || op == kOpT || op == kOpC; }

// kOpC becomes CblasTrans because the element types here are real, and the conjugate transpose of
// a real matrix is its transpose.
CBLAS_TRANSPOSE to_cblas(int op) { return op == kOpN ? CblasNoTrans : CblasTrans; }

// The real-valued BLAS routines by element type.
template <class T>
struct Blas;
// The primary template is only declared, so using an element type without a specialisation fails
// to compile. Both specialisations keep the same parameter order, which lets Gemm and gemv below
// call them without knowing T.
template <>
struct Blas<float> {
  static void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* a,
                   int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
  static void gemv(CBLAS_TRANSPOSE t, int m, int n, float alpha, const float* a, int lda, const float* x, int incx,
                   float beta, float* y, int incy) {
    cblas_sgemv(CblasColMajor, t, m, n, alpha, a, lda, x, incx, beta, y, incy);
  }
};
template <>
struct Blas<double> {
  static void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha, const double* a,
                   int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
  static void gemv(CBLAS_TRANSPOSE t, int m, int n, double alpha, const double* a, int lda, const double* x,
                   int incx, double beta, double* y, int incy) {
    cblas_dgemv(CblasColMajor, t, m, n, alpha, a, lda, x, incx, beta, y, incy);
  }
};

// One gemm call's arguments; a batch repeats it at the strides.
template <class T>
struct Gemm {
  int transa, transb, m, n, k;
  // Left empty when the struct is built and filled by take_scalar before the work is queued; get()
  // is called only when the work runs.
  Scalar<T> alpha, beta;
  const T* a;
  int lda;
  // Strides count elements of T, not bytes, since they are added to typed pointers.
  long long stride_a;
  const T* b;
  int ldb;
  long long stride_b;
  T* c;
  int ldc;
  long long stride_c;
  int batch_count;

  // Runs as the queued work. alpha and beta are read once before the loop, so every product of the
  // batch uses the same values. With batch_count 3 and stride_a 16 the A matrices start at a, a +
  // 16 and a + 32. The offset is computed in long long, so a large batch does not overflow int.
  void operator()() const {
    const T alpha_value = alpha.get();
    const T beta_value = beta.get();
    for (int i = 0; i < batch_count; ++i) {
      Blas<T>::gemm(to_cblas(transa), to_cblas(transb), m, n, k, alpha_value, a + i * stride_a, lda,
                    b + i * stride_b, ldb, beta_value, c + i * stride_c, ldc);
    }
  }
};

// cuBLAS's checks of a gemm: known operations, no negative size or batch
// count, and each leading dimension at least the rows of its matrix as
// stored (A is m x k, or k x m when transposed; B is k x n, or n x k).
cublasStatus_t check_gemm(int transa, int transb, int m, int n, int k, int lda, int ldb, int ldc, int batch_count) {
  if (!valid_op(transa) || !valid_op(transb)) return kStatusInvalidValue;
  if (m < 0 || n < 0 || k < 0 || batch_count < 0) return kStatusInvalidValue;
  // Example: m = 2, n = 3, k = 4 with A transposed and B not. A is stored as 4 x 2 and B as 4 x 3,
  // so lda and ldb must be at least 4, while ldc must be at least 2 because C is never transposed.
  // The lower bound of 1 still applies when a size is 0.
  const int rows_a = transa == kOpN ? m : k;
  const int rows_b = transb == kOpN ? k : n;
  if (lda < std::max(1, rows_a) || ldb < std::max(1, rows_b) || ldc < std::max(1, m)) return kStatusInvalidValue;
  return kStatusSuccess;
}

// Shared body of all the gemm entry points. The status covers the argument checks and the
// queueing, not the product, which runs in stream order. The work holds only the pointers a, b and
// c, so the matrices must stay valid until it has run.
template <class T>
cublasStatus_t gemm(cublasHandle_t handle, int transa, int transb, int m, int n, int k, const T* alpha, const T* a,
                    int lda, long long stride_a, const T* b, int ldb, long long stride_b, const T* beta, T* c,
                    int ldc, long long stride_c, int batch_count) {
  Settings s;
  // This form relies on success being zero: any other status ends the call at once, so the order
  // of these steps decides which error a caller with several mistakes sees.
  if (cublasStatus_t r = settings(handle, &s)) return r;
  if (cublasStatus_t r = check_gemm(transa, transb, m, n, k, lda, ldb, ldc, batch_count)) return r;
  // The initialisers are positional and must follow the field order of Gemm; the two empty braces
  // stand for alpha and beta.
  Gemm<T> work{transa, transb, m, n, k, {}, {}, a, lda, stride_a, b, ldb, stride_b, c, ldc, stride_c, batch_count};
  if (cublasStatus_t r = take_scalar(s.pointer_mode, alpha, &work.alpha)) return r;
  if (cublasStatus_t r = take_scalar(s.pointer_mode, beta, &work.beta)) return r;
  // k == 0 is deliberately absent: C must then still be scaled by beta, which the BLAS does. With
  // m = n = 2, k = 0 and beta = 0.5, each entry of C is halved. Coming after the checks, this
  // return still lets bad arguments of an empty product be reported.
  if (m == 0 || n == 0 || batch_count == 0) return kStatusSuccess;  // nothing to compute
  return enqueue(s.stream, work);
}

// Same order of steps as gemm above, for one matrix and two vectors.
template <class T>
cublasStatus_t gemv(cublasHandle_t handle, int trans, int m, int n, const T* alpha, const T* a, int lda, const T* x,
                    int incx, const T* beta, T* y, int incy) {
  Settings s;
  if (cublasStatus_t r = settings(handle, &s)) return r;
  // m and n describe A as stored, so lda is held against m whether or not A is transposed.
  // Negative increments pass, as the BLAS walks such a vector backwards; zero is refused.
  if (!valid_op(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0) {
    return kStatusInvalidValue;
  }
  Scalar<T> alpha_scalar, beta_scalar;
  if (cublasStatus_t r = take_scalar(s.pointer_mode, alpha, &alpha_scalar)) return r;
  if (cublasStatus_t r = take_scalar(s.pointer_mode, beta, &beta_scalar)) return r;
  // y is left untouched here, even when beta is not 1.
  if (m == 0 || n == 0) return kStatusSuccess;
  // Captured by value, so the work does not refer to this call's locals, which are gone once it
  // returns.
  return enqueue(s.stream, [=] {
    Blas<T>::gemv(to_cblas(trans), m, n, alpha_scalar.get(), a, lda, x, incx, beta_scalar.get(), y, incy);
  });
}

// GemmEx computes here only with 32-bit float data and a 32-bit float
// compute type (each of the fast modes allows full precision).
bool float_gemm_ex(cudaDataType a_type, cudaDataType b_type, cudaDataType c_type, cublasComputeType_t compute) {
  const bool float_compute = compute == kCompute32F || compute == kCompute32FPedantic ||
                             compute == kCompute32FFast16F || compute == kCompute32FFast16BF ||
                             compute == kCompute32FFastTf32;
  // One differing type is enough to refuse: float inputs with another output type are not
  // supported.
  return a_type == kDataR32F && b_type == kDataR32F && c_type == kDataR32F && float_compute;
}

}  // namespace

cublasStatus_t impl::cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                    int n, int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                                    const float* beta, float* C, int ldc) {
  // A single product is a batch of one: the loop runs only with i = 0, so the zero strides have no
  // effect. T is deduced from the float pointers.
  return gemm(handle, transa, transb, m, n, k, alpha, A, lda, 0, B, ldb, 0, beta, C, ldc, 0, 1);
}

cublasStatus_t impl::cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                    int n, int k, const double* alpha, const double* A, int lda, const double* B,
                                    int ldb, const double* beta, double* C, int ldc) {
  return gemm(handle, transa, transb, m, n, k, alpha, A, lda, 0, B, ldb, 0, beta, C, ldc, 0, 1);
}

cublasStatus_t impl::cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                               cublasOperation_t transb, int m, int n, int k, const float* alpha,
                                               const float* A, int lda, long long strideA, const float* B, int ldb,
                                               long long strideB, const float* beta, float* C, int ldc,
                                               long long strideC, int batchCount) {
  // A batchCount of 0 passes the checks and returns success without queueing anything.
  return gemm(handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC,
              batchCount);
}

cublasStatus_t impl::cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                               cublasOperation_t transb, int m, int n, int k, const double* alpha,
                                               const double* A, int lda, long long strideA, const double* B, int ldb,
                                               long long strideB, const double* beta, double* C, int ldc,
                                               long long strideC, int batchCount) {
  return gemm(handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC,
              batchCount);
}

cublasStatus_t impl::cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                                    const float* A, int lda, const float* x, int incx, const float* beta, float* y,
                                    int incy) {
  return gemv(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t impl::cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                                    const double* alpha, const double* A, int lda, const double* x, int incx,
                                    const double* beta, double* y, int incy) {
  return gemv(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t impl::cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                  int n, int k, const void* alpha, const void* A, cudaDataType Atype, int lda,
                                  const void* B, cudaDataType Btype, int ldb, const void* beta, void* C,
                                  cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
                                  cublasGemmAlgo_t algo) {
  // Must precede the casts below, which are valid only for float data. It also comes before the
  // handle is looked at, so an unsupported type combination is reported first. algo is not used.
  if (!float_gemm_ex(Atype, Btype, Ctype, computeType)) return kStatusNotSupported;
  return gemm(handle, transa, transb, m, n, k, static_cast<const float*>(alpha), static_cast<const float*>(A), lda,
              0, static_cast<const float*>(B), ldb, 0, static_cast<const float*>(beta), static_cast<float*>(C), ldc,
              0, 1);
}

cublasStatus_t impl::cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa,
                                                cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                                const void* A, cudaDataType Atype, int lda, long long strideA,
                                                const void* B, cudaDataType Btype, int ldb, long long strideB,
                                                const void* beta, void* C, cudaDataType Ctype, int ldc,
                                                long long strideC, int batchCount, cublasComputeType_t computeType,
                                                cublasGemmAlgo_t algo) {
  if (!float_gemm_ex(Atype, Btype, Ctype, computeType)) return kStatusNotSupported;
  // Because the pointers are cast to float first, the strides count floats: a strideA of 100 moves
  // 400 bytes per matrix.
  return gemm(handle, transa, transb, m, n, k, static_cast<const float*>(alpha), static_cast<const float*>(A), lda,
              strideA, static_cast<const float*>(B), ldb, strideB, static_cast<const float*>(beta),
              static_cast<float*>(C), ldc, strideC, batchCount);
}

}  // namespace simcublas
