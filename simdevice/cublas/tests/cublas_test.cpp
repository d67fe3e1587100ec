// The simulated cuBLAS through the GPU layer: which library the loader
// opens, the charge of a metered call, handles and their settings, the
// products against a plain C++ reference and against OpenBLAS called
// directly, stream order, the pointer modes, and the statuses of bad
// arguments and unsupported entry points.
#include <cblas.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/driver/sys/mod.h"
#include "gantry/src/lib/rtsig_fuel.h"

namespace {

namespace cu = gantry::driver::sys;
namespace blas = gantry::cublas::sys;
using blas::cublasHandle_t;

// For real data C gives the same product as T, so the helpers below only tell N from the rest.
constexpr int N = 0, T = 1, C = 2;
constexpr int kSuccess = 0, kNotInitialized = 1, kInvalidValue = 7, kNotSupported = 15;

// Asks the dynamic linker for the path it recorded when it loaded the library. That path may be a
// symbolic link, so the caller resolves it before comparing.
std::string path_of(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "(unknown)";
  return map->l_name;
}

// A context on device 0, a stream of its own and a cuBLAS handle on it.
class CublasTest : public ::testing::Test {
 public:
  // The order matters: the driver is initialized before a device is asked for, and the context is
  // current before a stream is created in it. A failed ASSERT leaves the later members null, and
  // googletest still runs TearDown then.
  void SetUp() override {
    ASSERT_EQ(cu::cuInit(0), 0);
    ASSERT_EQ(cu::cuDeviceGet(&device_, 0), 0);
    ASSERT_EQ(cu::cuDevicePrimaryCtxRetain(&ctx_, device_), 0);
    ASSERT_EQ(cu::cuCtxSetCurrent(ctx_), 0);
    ASSERT_EQ(cu::cuStreamCreate(&stream, 0), 0);
    ASSERT_EQ(blas::cublasCreate_v2(&handle), kSuccess);
    ASSERT_EQ(blas::cublasSetStream_v2(handle, stream), kSuccess);
  }
  // Waits for the stream first, because queued products use the device pointers directly and would
  // otherwise touch freed memory. The handle goes before the stream it names, and the context,
  // retained in SetUp, is released last. The null test covers a SetUp that stopped before it had a
  // handle.
  void TearDown() override {
    EXPECT_EQ(cu::cuStreamSynchronize(stream), 0);
    for (CUdeviceptr p : allocations_) EXPECT_EQ(cu::cuMemFree_v2(p), 0);
    if (handle != nullptr) EXPECT_EQ(blas::cublasDestroy_v2(handle), kSuccess);
    EXPECT_EQ(cu::cuStreamDestroy_v2(stream), 0);
    EXPECT_EQ(cu::cuDevicePrimaryCtxRelease_v2(device_), 0);
  }

  // Device memory holding `values`, freed at the end of the test. On the
  // simulated device a device address is a host address.
  template <class V>
  V* device_copy(const std::vector<V>& values) {
    CUdeviceptr p = 0;
    // An empty vector still gets room for one element, since cuMemAlloc refuses a size of zero.
    EXPECT_EQ(cu::cuMemAlloc_v2(&p, std::max<size_t>(1, values.size()) * sizeof(V)), 0);
    allocations_.push_back(p);
    // The copy is queued on the fixture's stream, so a product queued there later sees the values
    // without a wait in between. Work on another stream has no such order.
    if (!values.empty()) EXPECT_EQ(cu::cuMemcpyHtoDAsync_v2(p, values.data(), values.size() * sizeof(V), stream), 0);
    return reinterpret_cast<V*>(static_cast<uintptr_t>(p));
  }
  template <class V>
  std::vector<V> host_copy(const V* device, size_t count) {
    // The copy is queued behind the work already on the stream and then waited for, so this is
    // also where a test learns that its product has finished. It orders nothing that was queued on
    // another stream.
    std::vector<V> out(count);
    EXPECT_EQ(cu::cuMemcpyDtoHAsync_v2(out.data(), reinterpret_cast<uintptr_t>(device), count * sizeof(V), stream), 0);
    EXPECT_EQ(cu::cuStreamSynchronize(stream), 0);
    return out;
  }

  CUstream stream = nullptr;
  cublasHandle_t handle = nullptr;

 private:
  CUdevice device_ = 0;
  CUcontext ctx_ = nullptr;
  // Buffers made by device_copy, freed by TearDown. A test that calls cuMemAlloc itself must free
  // its buffer itself.
  std::vector<CUdeviceptr> allocations_;
};

// A column-major matrix with `pad` extra rows per column, which hold a
// sentinel that the product must neither read into its result nor change.
template <class V>
struct Matrix {
  // The distance between columns, in elements. It is at least 1 even for a matrix without rows,
  // the smallest leading dimension BLAS accepts.
  int rows = 0, cols = 0, ld = 1;
  std::vector<V> data;
  static Matrix random(int rows, int cols, int pad, std::mt19937& rng) {
    Matrix m{rows, cols, std::max(1, rows + pad), {}};
    // Fills the whole storage with the sentinel, so that whatever the loop below does not
    // overwrite is padding. A 5 x 0 matrix with pad 3 has ld 8 and keeps 8 sentinels: storage
    // exists although the matrix has no element.
    m.data.assign(static_cast<size_t>(m.ld) * std::max(1, cols), kSentinel);
    // Values are drawn as doubles in [-1, 1) for both element types, column by column. The
    // sentinel lies far outside that range, so a product that reads padding misses its bound by a
    // wide margin.
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < rows; ++i) m.at(i, j) = static_cast<V>(d(rng));
    return m;
  }
  // Column-major: with ld 10, element (2, 3) is data[32].
  V& at(int i, int j) { return data[static_cast<size_t>(j) * ld + i]; }
  V at(int i, int j) const { return data[static_cast<size_t>(j) * ld + i]; }
  // A whole number that float and double both hold exactly, so the padding can be compared with
  // ==.
  static constexpr V kSentinel = V(12345.0);
};

// op(X)(i, j) for a matrix stored as X.
template <class V>
V op_at(const Matrix<V>& x, int op, int i, int j) {
  // A transposed operand must have been stored with its dimensions swapped: for op(A) of m x k, x
  // has k rows and m columns.
  return op == N ? x.at(i, j) : x.at(j, i);
}

// alpha * op(A) * op(B) + beta * C in double, with the rounding bound of a
// float or double product of length k for each element.
template <class V>
void reference_gemm(int ta, int tb, int m, int n, int k, V alpha, const Matrix<V>& a, const Matrix<V>& b, V beta,
                    const Matrix<V>& c, std::vector<double>* ref, std::vector<double>* bound) {
  // Epsilon is twice the unit roundoff, which leaves room for the rounding of the reference itself
  // when V is double too.
  const double u = std::numeric_limits<V>::epsilon();
  ref->assign(static_cast<size_t>(m) * n, 0);
  bound->assign(static_cast<size_t>(m) * n, 0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      // The rounding error of a sum grows with the sum of the absolute terms, not with the result,
      // which may cancel to almost nothing. Both are therefore gathered side by side.
      double sum = 0, magnitude = 0;
      for (int l = 0; l < k; ++l) {
        const double p = double(op_at(a, ta, i, l)) * double(op_at(b, tb, l, j));
        sum += p;
        magnitude += std::fabs(p);
      }
      // With beta 0 BLAS does not read C, so the old element counts as 0 here. For k = 0 the inner
      // loop does not run and the reference is beta * c0, with a bound of 3 * u * |beta * c0| plus
      // 1e-30, which keeps the bound above zero.
      const double c0 = beta == V(0) ? 0.0 : double(c.at(i, j));
      (*ref)[static_cast<size_t>(j) * m + i] = double(alpha) * sum + double(beta) * c0;
      (*bound)[static_cast<size_t>(j) * m + i] =
          (k + 3) * u * (std::fabs(double(alpha)) * magnitude + std::fabs(double(beta) * c0)) + 1e-30;
    }
}

// Checks `got` (the device's C after the product) against the reference,
// against OpenBLAS given the same arguments (relative 1e-6), and that the
// padding rows still hold the sentinel.
template <class V>
void expect_product(const char* what, const Matrix<V>& got, const std::vector<V>& direct, int m, int n,
                    const std::vector<double>& ref, const std::vector<double>& bound) {
  // Caps the messages at five per call, so that a wholly wrong matrix does not flood the log. The
  // counter moves only on a mismatch, because it stands last in each condition; an element that
  // misses both comparisons takes two of the five.
  int reported = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < got.ld; ++i) {
      const double value = got.at(i, j);
      if (i >= m) {
        // Rows m to ld - 1 are padding and must be exactly as they were uploaded, so no tolerance
        // applies.
        if (value != double(Matrix<V>::kSentinel) && reported++ < 5)
          ADD_FAILURE() << what << ": padding (" << i << "," << j << ") changed to " << value;
        continue;
      }
      // The two expected arrays have different layouts: ref and bound are packed with m rows per
      // column, while direct has the leading dimension of got. With m = 7 and ld = 9, element (2,
      // 3) is ref[23] but direct[29].
      const size_t e = static_cast<size_t>(j) * m + i;
      const double d = direct[static_cast<size_t>(j) * got.ld + i];
      if (std::fabs(value - ref[e]) > bound[e] && reported++ < 5)
        ADD_FAILURE() << what << ": C(" << i << "," << j << ") = " << value << ", reference " << ref[e]
                      << " (bound " << bound[e] << ")";
      // The tolerance is relative above magnitude 1 and absolute below it, so results near zero
      // are not held to a vanishing limit. For float, 1e-6 is about eight epsilons.
      if (std::fabs(value - d) > 1e-6 * std::max(1.0, std::fabs(d)) && reported++ < 5)
        ADD_FAILURE() << what << ": C(" << i << "," << j << ") = " << value << ", OpenBLAS " << d;
    }
}

// Both T and C become a plain transpose, which is the same for real matrices.
CBLAS_TRANSPOSE cblas_op(int op) { return op == N ? CblasNoTrans : CblasTrans; }

// The sizes of the product: op(A) is m x k, op(B) is k x n and C is m x n.
struct Shape {
  int m, n, k;
};
// Odd sizes, a single element, an empty inner dimension (C = beta * C)
// and sizes past the BLAS's small-matrix paths.
constexpr Shape kShapes[] = {{1, 1, 1}, {7, 5, 3}, {33, 17, 65}, {5, 4, 0}, {64, 3, 129}};
// Run in two nested loops this gives nine pairs of operations, so a mistake that shows with just
// one operand transposed is met as well.
constexpr int kOps[] = {N, T, C};

TEST(CublasLibrary, TheLoaderOpensTheSimulatedCublas) {
  (void)blas::culib();
  // Both paths are made canonical before they are compared, since the loader may have reached the
  // library through a symbolic link.
  const std::string opened = path_of(blas::culib().handle);
  EXPECT_EQ(std::filesystem::canonical(opened), std::filesystem::canonical(SIMDEVICE_CUBLAS_LIBRARY))
      << "the GPU layer opened " << opened;
  // And it runs on the simulated driver the layer opened, not on another copy.
  Dl_info info{};
  // Goes from the function pointer back to the shared object that contains it. This shows that the
  // call table itself leads into the library, which the path of the handle alone would not prove.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(blas::culib().cublasSgemm_v2), &info), 0);
  EXPECT_EQ(std::filesystem::canonical(info.dli_fname), std::filesystem::canonical(SIMDEVICE_CUBLAS_LIBRARY));
  // The symbol serves as the mark of the simulated driver; finding it tells that driver from a
  // real one.
  EXPECT_NE(dlsym(cu::culib().handle, "simdevice_get_ledger"), nullptr) << "the driver is not the simulated device";
}

TEST_F(CublasTest, GemmMatchesTheReferenceForEveryOperationPair) {
  // A fixed seed, so that a failing case comes back with the same matrices on the next run.
  std::mt19937 rng(7);
  for (const Shape& s : kShapes)
    for (int ta : kOps)
      for (int tb : kOps) {
        // The two digits after ops are the codes for A and B: ops=01 means A as stored and B
        // transposed.
        const std::string what = "sgemm m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                                 " k=" + std::to_string(s.k) + " ops=" + std::to_string(ta) + std::to_string(tb);
        // The stored shape follows the operation, and the pads differ so that a mixed-up leading
        // dimension is likely to show. For {7, 5, 3} with A transposed, A is 3 x 7 with ld 5;
        // untransposed it is 7 x 3 with ld 10.
        auto a = ta == N ? Matrix<float>::random(s.m, s.k, 3, rng) : Matrix<float>::random(s.k, s.m, 2, rng);
        auto b = tb == N ? Matrix<float>::random(s.k, s.n, 1, rng) : Matrix<float>::random(s.n, s.k, 4, rng);
        auto c = Matrix<float>::random(s.m, s.n, 2, rng);
        // Neither scalar is 0 or 1, so a product that drops one of them, or treats it as a special
        // case, gives a wrong result.
        const float alpha = 1.5f, beta = -0.75f;
        std::vector<double> ref, bound;
        // Both expected results must be computed before the device's answer is read back, because
        // that answer overwrites c.data.
        reference_gemm(ta, tb, s.m, s.n, s.k, alpha, a, b, beta, c, &ref, &bound);
        // A copy, since the direct call updates C in place while c must still hold the input for
        // the upload below.
        std::vector<float> direct = c.data;
        cblas_sgemm(CblasColMajor, cblas_op(ta), cblas_op(tb), s.m, s.n, s.k, alpha, a.data.data(), a.ld,
                    b.data.data(), b.ld, beta, direct.data(), c.ld);

        float* da = device_copy(a.data);
        float* db = device_copy(b.data);
        float* dc = device_copy(c.data);
        ASSERT_EQ(blas::cublasSgemm_v2(handle, ta, tb, s.m, s.n, s.k, &alpha, da, a.ld, db, b.ld, &beta, dc, c.ld),
                  kSuccess)
            << what;
        c.data = host_copy(dc, c.data.size());
        expect_product(what.c_str(), c, direct, s.m, s.n, ref, bound);

        // GemmEx with float data and compute is the same product.
        c = Matrix<float>::random(s.m, s.n, 2, rng);
        // C was drawn anew because c.data held the first product, so the expectations are computed
        // again. A and B stay on the device from the first call, so a product that had damaged its
        // inputs would show here.
        reference_gemm(ta, tb, s.m, s.n, s.k, alpha, a, b, beta, c, &ref, &bound);
        direct = c.data;
        cblas_sgemm(CblasColMajor, cblas_op(ta), cblas_op(tb), s.m, s.n, s.k, alpha, a.data.data(), a.ld,
                    b.data.data(), b.ld, beta, direct.data(), c.ld);
        dc = device_copy(c.data);
        // The zeros after each matrix pointer are the float data type and 68 is float compute, the
        // one pairing for which this call must equal sgemm.
        ASSERT_EQ(blas::cublasGemmEx(handle, ta, tb, s.m, s.n, s.k, &alpha, da, 0, a.ld, db, 0, b.ld, &beta, dc, 0,
                                     c.ld, 68, -1),
                  kSuccess)
            << what;
        c.data = host_copy(dc, c.data.size());
        expect_product(("GemmEx " + what).c_str(), c, direct, s.m, s.n, ref, bound);
      }
}

TEST_F(CublasTest, DgemmMatchesTheReferenceForEveryOperationPair) {
  std::mt19937 rng(11);
  for (const Shape& s : kShapes)
    for (int ta : kOps)
      for (int tb : kOps) {
        const std::string what = "dgemm m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                                 " k=" + std::to_string(s.k) + " ops=" + std::to_string(ta) + std::to_string(tb);
        auto a = ta == N ? Matrix<double>::random(s.m, s.k, 1, rng) : Matrix<double>::random(s.k, s.m, 2, rng);
        // With B transposed the pad is 0, so ldb equals the stored row count n, the smallest value
        // the argument check may let through.
        auto b = tb == N ? Matrix<double>::random(s.k, s.n, 3, rng) : Matrix<double>::random(s.n, s.k, 0, rng);
        auto c = Matrix<double>::random(s.m, s.n, 1, rng);
        // Scaling by these powers of two is exact, so the rounding comes from the sums alone.
        const double alpha = -0.5, beta = 2.0;
        std::vector<double> ref, bound;
        reference_gemm(ta, tb, s.m, s.n, s.k, alpha, a, b, beta, c, &ref, &bound);
        std::vector<double> direct = c.data;
        cblas_dgemm(CblasColMajor, cblas_op(ta), cblas_op(tb), s.m, s.n, s.k, alpha, a.data.data(), a.ld,
                    b.data.data(), b.ld, beta, direct.data(), c.ld);
        double* da = device_copy(a.data);
        double* db = device_copy(b.data);
        double* dc = device_copy(c.data);
        ASSERT_EQ(blas::cublasDgemm_v2(handle, ta, tb, s.m, s.n, s.k, &alpha, da, a.ld, db, b.ld, &beta, dc, c.ld),
                  kSuccess)
            << what;
        c.data = host_copy(dc, c.data.size());
        // For double the tight test is the reference bound, built on double epsilon; the 1e-6
        // comparison with OpenBLAS is loose here.
        expect_product(what.c_str(), c, direct, s.m, s.n, ref, bound);
      }
}

// Batches at strides larger than a matrix, and B shared by every batch
// (stride 0), in single and double precision and through GemmStridedBatchedEx.
template <class V, class Call>
void strided_batched_case(CublasTest* t, int ta, int tb, Call call) {
  // The seed runs from 0 to 8 over the nine operation pairs. The float case and the Ex case with
  // the same pair therefore get the same inputs.
  std::mt19937 rng(static_cast<unsigned>(ta * 3 + tb));
  constexpr int kBatch = 3;
  // Three different sizes, so that exchanged dimensions cannot pass unnoticed.
  const int m = 6, n = 5, k = 4;
  std::vector<Matrix<V>> a, c;
  for (int i = 0; i < kBatch; ++i) a.push_back(ta == N ? Matrix<V>::random(m, k, 1, rng) : Matrix<V>::random(k, m, 1, rng));
  for (int i = 0; i < kBatch; ++i) c.push_back(Matrix<V>::random(m, n, 2, rng));
  const Matrix<V> b = tb == N ? Matrix<V>::random(k, n, 0, rng) : Matrix<V>::random(n, k, 0, rng);
  // The strides exceed the storage of one matrix, which leaves gaps between batches. C has ld 8
  // and 40 elements, so its stride is 43 and elements 40 to 42 belong to no batch.
  const long long stride_a = static_cast<long long>(a[0].data.size()) + 5;
  const long long stride_c = static_cast<long long>(c[0].data.size()) + 3;
  // The gaps in C hold -7, which is neither a drawn value nor the padding sentinel, so a write
  // into a gap can be told from one into padding.
  std::vector<V> all_a(static_cast<size_t>(stride_a) * kBatch, V(0)), all_c(static_cast<size_t>(stride_c) * kBatch, V(-7));
  for (int i = 0; i < kBatch; ++i) {
    std::copy(a[i].data.begin(), a[i].data.end(), all_a.begin() + i * stride_a);
    std::copy(c[i].data.begin(), c[i].data.end(), all_c.begin() + i * stride_c);
  }
  // With beta 1 the old C stays in the result, so a batch that reads C at a wrong offset gives
  // wrong numbers.
  const V alpha = V(0.25), beta = V(1.0);
  V* da = t->device_copy(all_a);
  V* db = t->device_copy(b.data);
  V* dc = t->device_copy(all_c);
  // A failed ASSERT leaves this helper only; the calling test goes on with its next case.
  ASSERT_EQ(call(m, n, k, &alpha, da, a[0].ld, stride_a, db, b.ld, &beta, dc, c[0].ld, stride_c, kBatch), kSuccess);
  const std::vector<V> got_all = t->host_copy(dc, all_c.size());
  for (int i = 0; i < kBatch; ++i) {
    std::vector<double> ref, bound;
    reference_gemm(ta, tb, m, n, k, alpha, a[i], b, beta, c[i], &ref, &bound);
    // Starts from the input for its dimensions and ld, then takes the batch's whole storage,
    // padding included, so that expect_product can check the padding too.
    Matrix<V> got = c[i];
    std::copy(got_all.begin() + i * stride_c, got_all.begin() + i * stride_c + got.data.size(), got.data.begin());
    std::vector<V> direct = c[i].data;
    // Chosen at compile time, because the branch for the other element type would not compile with
    // these pointers.
    if constexpr (std::is_same_v<V, float>) {
      cblas_sgemm(CblasColMajor, cblas_op(ta), cblas_op(tb), m, n, k, alpha, a[i].data.data(), a[i].ld,
                  b.data.data(), b.ld, beta, direct.data(), got.ld);
    } else {
      cblas_dgemm(CblasColMajor, cblas_op(ta), cblas_op(tb), m, n, k, alpha, a[i].data.data(), a[i].ld,
                  b.data.data(), b.ld, beta, direct.data(), got.ld);
    }
    expect_product(("batch " + std::to_string(i) + " ops " + std::to_string(ta) + std::to_string(tb)).c_str(), got,
                   direct, m, n, ref, bound);
    // Between the batches' matrices nothing is written.
    for (long long e = i * stride_c + static_cast<long long>(got.data.size()); e < (i + 1) * stride_c; ++e)
      ASSERT_EQ(got_all[e], V(-7)) << "batch gap element " << e << " written";
  }
}

TEST_F(CublasTest, StridedBatchedGemmComputesEachBatchAtItsStrides) {
  for (int ta : kOps)
    for (int tb : kOps) {
      // The lambda hides what differs between the entry points: the name, the type arguments and
      // the stride of 0 for B. The helper can then pass one argument list to all three.
      strided_batched_case<float>(this, ta, tb, [&](int m, int n, int k, const float* al, const float* a, int lda,
                                                   long long sa, const float* b, int ldb, const float* be, float* c,
                                                   int ldc, long long sc, int batch) {
        return blas::cublasSgemmStridedBatched(handle, ta, tb, m, n, k, al, a, lda, sa, b, ldb, 0, be, c, ldc, sc, batch);
      });
      strided_batched_case<double>(this, ta, tb, [&](int m, int n, int k, const double* al, const double* a, int lda,
                                                    long long sa, const double* b, int ldb, const double* be,
                                                    double* c, int ldc, long long sc, int batch) {
        return blas::cublasDgemmStridedBatched(handle, ta, tb, m, n, k, al, a, lda, sa, b, ldb, 0, be, c, ldc, sc, batch);
      });
      strided_batched_case<float>(this, ta, tb, [&](int m, int n, int k, const float* al, const float* a, int lda,
                                                   long long sa, const float* b, int ldb, const float* be, float* c,
                                                   int ldc, long long sc, int batch) {
        return blas::cublasGemmStridedBatchedEx(handle, ta, tb, m, n, k, al, a, 0, lda, sa, b, 0, ldb, 0, be, c, 0,
                                                ldc, sc, batch, 68, -1);
      });
    }
}

// y = alpha * op(A) x + beta y with strides in x and y.
template <class V, class Call>
void gemv_case(CublasTest* t, int trans, int m, int n, int incx, int incy, Call call) {
  std::mt19937 rng(static_cast<unsigned>(m * 31 + n + trans));
  const Matrix<V> a = Matrix<V>::random(m, n, 2, rng);
  // The vector lengths follow op(A), not A: a transposed 7 x 5 matrix takes an x of 7 and gives a
  // y of 5.
  const int xlen = trans == N ? n : m, ylen = trans == N ? m : n;
  // A vector with a stride is built as a matrix of one row whose leading dimension is the stride.
  // The skipped places therefore hold the sentinel, and reading one would spoil the result.
  const Matrix<V> x = Matrix<V>::random(1, xlen, incx - 1, rng);  // element i at i * incx
  const Matrix<V> y = Matrix<V>::random(1, ylen, incy - 1, rng);
  const V alpha = V(2), beta = V(-1);
  std::vector<V> direct = y.data;
  if constexpr (std::is_same_v<V, float>) {
    cblas_sgemv(CblasColMajor, cblas_op(trans), m, n, alpha, a.data.data(), a.ld, x.data.data(), incx, beta,
                direct.data(), incy);
  } else {
    cblas_dgemv(CblasColMajor, cblas_op(trans), m, n, alpha, a.data.data(), a.ld, x.data.data(), incx, beta,
                direct.data(), incy);
  }
  // Kept in a variable because y is read back after the call; A and x are only inputs.
  V* dy = t->device_copy(y.data);
  ASSERT_EQ(call(m, n, &alpha, t->device_copy(a.data), a.ld, t->device_copy(x.data), incx, &beta, dy, incy), kSuccess);
  const std::vector<V> got = t->host_copy(dy, y.data.size());
  const double u = std::numeric_limits<V>::epsilon();
  for (int i = 0; i < ylen; ++i) {
    double sum = 0, magnitude = 0;
    for (int l = 0; l < xlen; ++l) {
      const double p = double(trans == N ? a.at(i, l) : a.at(l, i)) * double(x.data[static_cast<size_t>(l) * incx]);
      sum += p;
      magnitude += std::fabs(p);
    }
    const double y0 = y.data[static_cast<size_t>(i) * incy];
    const double want = double(alpha) * sum + double(beta) * y0;
    const double value = got[static_cast<size_t>(i) * incy];
    // The factors 2 and 1 in the bound are |alpha| and |beta| written out, so they must change
    // together with the scalars above. The comparison admits equality, so an exact result passes
    // even with a bound of zero.
    EXPECT_LE(std::fabs(value - want), (xlen + 3) * u * (2 * magnitude + std::fabs(y0)))
        << "trans " << trans << " m " << m << " n " << n << " y[" << i << "]";
    const double d = direct[static_cast<size_t>(i) * incy];
    EXPECT_LE(std::fabs(value - d), 1e-6 * std::max(1.0, std::fabs(d)));
  }
  // Places between the elements of y must be untouched. With incy 1 there are none, since every
  // index is divisible by 1.
  for (size_t e = 0; e < got.size(); ++e)
    if (e % static_cast<size_t>(incy) != 0) EXPECT_EQ(got[e], y.data[e]) << "y gap element " << e << " written";
}

TEST_F(CublasTest, GemvMatchesTheReference) {
  struct Case {
    int trans, m, n, incx, incy;
  };
  // Covers both operations with unit strides, a single column and a single row with unequal
  // strides, and a larger matrix. In {C, 9, 1, 2, 3} x has 9 elements two apart and y has one.
  const Case cases[] = {{N, 7, 5, 1, 1}, {T, 7, 5, 1, 1}, {C, 9, 1, 2, 3}, {N, 1, 9, 3, 2}, {T, 40, 33, 2, 1}};
  for (const Case& c : cases) {
    gemv_case<float>(this, c.trans, c.m, c.n, c.incx, c.incy,
                     [&](int m, int n, const float* al, const float* a, int lda, const float* x, int incx,
                         const float* be, float* y, int incy) {
                       return blas::cublasSgemv_v2(handle, c.trans, m, n, al, a, lda, x, incx, be, y, incy);
                     });
    gemv_case<double>(this, c.trans, c.m, c.n, c.incx, c.incy,
                      [&](int m, int n, const double* al, const double* a, int lda, const double* x, int incx,
                          const double* be, double* y, int incy) {
                        return blas::cublasDgemv_v2(handle, c.trans, m, n, al, a, lda, x, incx, be, y, incy);
                      });
  }
}

// A 2x2 product whose result shows which alpha was used: C = alpha * I * I.
float* identity(CublasTest* t) { return t->device_copy(std::vector<float>{1, 0, 0, 1}); }
// Launches add_one_f32 (test_kernels.cu: data[i] += 1 for i < n) on `on`.
void add_one(CUstream on, CUdeviceptr data, uint32_t n) {
  // The module is loaded on the first call and the function kept for later ones. If loading fails
  // f stays null, and the failure is reported here once.
  static CUfunction add_one_f32 = [] {
    CUmodule module = nullptr;
    CUfunction f = nullptr;
    EXPECT_EQ(cu::cuModuleLoad(&module, ZOR_KERNEL_DIR "/test_kernels.so"), 0);
    EXPECT_EQ(cu::cuModuleGetFunction(&f, module, "add_one_f32"), 0);
    return f;  // the module stays loaded for the whole program
  }();
  // The driver takes the addresses of the arguments, not their values, in the order of the
  // kernel's parameters.
  void* params[] = {&data, &n};
  // Rounds up to whole blocks of 64 threads. For n = 600 that is 10 blocks and 640 threads, and
  // the kernel's own i < n test keeps the last 40 from writing.
  ASSERT_EQ(cu::cuLaunchKernel(add_one_f32, (n + 63) / 64, 1, 1, 64, 1, 1, 0, on, params, nullptr), 0);
}

// Copies in, a kernel, the product, another kernel and the copy out are all
// queued on one stream before anything waits for it: on a created stream
// and on the default stream.
TEST_F(CublasTest, RunsInStreamOrderBetweenKernelsAndCopies) {
  for (CUstream on : {stream, static_cast<CUstream>(nullptr)}) {
    SCOPED_TRACE(on == nullptr ? "the default stream" : "a created stream");
    // The handle has to follow the stream under test. Otherwise the product would run on the
    // fixture's stream, with no order against the copies and kernels queued on this one.
    ASSERT_EQ(blas::cublasSetStream_v2(handle, on), kSuccess);
    std::mt19937 rng(3);
    const int m = 20, n = 30, k = 10;
    auto a = Matrix<float>::random(m, k, 0, rng);
    auto b = Matrix<float>::random(k, n, 0, rng);
    std::vector<float> c_out(static_cast<size_t>(m) * n, 0.0f);
    CUdeviceptr da = 0, db = 0, dc = 0;
    // Allocated here instead of through device_copy, which would queue its upload on the fixture's
    // stream even when the default stream is being tested.
    ASSERT_EQ(cu::cuMemAlloc_v2(&da, a.data.size() * 4), 0);
    ASSERT_EQ(cu::cuMemAlloc_v2(&db, b.data.size() * 4), 0);
    ASSERT_EQ(cu::cuMemAlloc_v2(&dc, c_out.size() * 4), 0);
    ASSERT_EQ(cu::cuMemcpyHtoDAsync_v2(da, a.data.data(), a.data.size() * 4, on), 0);
    ASSERT_EQ(cu::cuMemcpyHtoDAsync_v2(db, b.data.data(), b.data.size() * 4, on), 0);
    ASSERT_EQ(cu::cuMemsetD32Async(dc, 0x3f800000u, c_out.size(), on), 0);  // 1.0f
    add_one(on, dc, static_cast<uint32_t>(c_out.size()));                     // C = 2 before the product
    const float alpha = 1.0f, beta = 1.0f;
    ASSERT_EQ(blas::cublasSgemm_v2(handle, N, N, m, n, k, &alpha, reinterpret_cast<float*>(da), m,
                                   reinterpret_cast<float*>(db), k, &beta, reinterpret_cast<float*>(dc), m),
              kSuccess);
    ASSERT_EQ(cu::cuMemsetD32Async(da, 0, a.data.size(), on), 0);  // after the product: must not reach it
    add_one(on, dc, static_cast<uint32_t>(c_out.size()));          // and 1 more after it
    ASSERT_EQ(cu::cuMemcpyDtoHAsync_v2(c_out.data(), dc, c_out.size() * 4, on), 0);
    ASSERT_EQ(cu::cuStreamSynchronize(on), 0);
    // Each element of C is 2 when the product starts: 1 from the memset and 1 from the first
    // kernel. The expected value is thus 2 + A * B, and the last kernel adds 1 more. A step run
    // out of order changes that sum.
    std::vector<float> want(c_out.size(), 2.0f);
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, a.data.data(), m, b.data.data(), k, beta,
                want.data(), m);
    for (float& w : want) w += 1.0f;
    for (size_t e = 0; e < want.size(); ++e)
      ASSERT_NEAR(c_out[e], want[e], 1e-6 * std::max(1.0f, std::fabs(want[e]))) << e;
    for (CUdeviceptr p : {da, db, dc}) EXPECT_EQ(cu::cuMemFree_v2(p), 0);
  }
}

// Holds the stream until released, so that the calls made meanwhile are
// queued, not run. On a device that runs streams inline it runs on the
// caller's thread and holds nothing. It gives up after ten seconds, so that
// a device that makes the caller wait for it fails the test instead of
// hanging it.
struct StreamBlocker {
  // Taken when the object is constructed, so it must be constructed on the thread that launches
  // it; that is how run recognizes an inline call.
  std::thread::id caller = std::this_thread::get_id();
  // The flags are atomic because the test's thread and the stream's worker use them at the same
  // time.
  std::atomic<bool> release{false};
  std::atomic<bool> ran_inline{false};
  std::atomic<bool> gave_up{false};
  static void run(void* self) {
    auto* b = static_cast<StreamBlocker*>(self);
    // Waiting here would hang an inline device: the caller could not go on to set release.
    if (std::this_thread::get_id() == b->caller) {
      b->ran_inline = true;
      return;
    }
    // The steady clock does not jump when the system time is changed, so the limit really is ten
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!b->release.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        b->gave_up = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(CublasTest, ScalarsAreReadAsThePointerModeSays) {
  // The buffers are filled before the stream is held, so that no copy is
  // queued behind the blocker.
  float* a = identity(this);
  float* host_mode_c = device_copy(std::vector<float>(4, 0));
  float* device_mode_c = device_copy(std::vector<float>(4, 0));
  // Starts at 0 so that a value read too early shows: the product would then be all zeros instead
  // of 3 on the diagonal.
  float* device_alpha = device_copy(std::vector<float>{0});
  float* device_beta = device_copy(std::vector<float>{0});
  ASSERT_EQ(cu::cuStreamSynchronize(stream), 0);
  StreamBlocker blocker;
  ASSERT_EQ(cu::cuLaunchHostFunc(stream, &StreamBlocker::run, &blocker), 0);
  // The flag can be read straight after the launch, because an inline run has finished by the time
  // the launch returns.
  if (blocker.ran_inline) {
    GTEST_SKIP() << "the simulated device runs this stream inline, so no call can wait behind another";
  }

  // Host mode: alpha's value when the call is made.
  float alpha = 2.0f, beta = 0.0f;
  ASSERT_EQ(blas::cublasSgemm_v2(handle, N, N, 2, 2, 2, &alpha, a, 2, a, 2, &beta, host_mode_c, 2), kSuccess);
  // The product is still held behind the blocker here. If the library kept alpha's address instead
  // of its value, the result would show 5, not 2.
  alpha = 5.0f;
  // Device mode: the value in device memory when the product runs.
  ASSERT_EQ(blas::cublasSetPointerMode_v2(handle, 1), kSuccess);
  // Both device scalars are 0 at this moment, and alpha gets its final value after the call has
  // returned.
  ASSERT_EQ(blas::cublasSgemm_v2(handle, N, N, 2, 2, 2, device_alpha, a, 2, a, 2, device_beta, device_mode_c, 2),
            kSuccess);
  *device_alpha = 3.0f;  // device memory is host memory here
  // Comes after the write of alpha. The atomic store also makes that write visible to the worker
  // that sees release set.
  blocker.release = true;
  // A call that waited for the held stream would have kept this thread busy until the blocker's
  // deadline passed, which sets gave_up.
  ASSERT_FALSE(blocker.gave_up) << "queuing work behind a held stream waited for the stream";
  EXPECT_EQ(host_copy(host_mode_c, 4), (std::vector<float>{2, 0, 0, 2}));
  EXPECT_EQ(host_copy(device_mode_c, 4), (std::vector<float>{3, 0, 0, 3}));
}

TEST_F(CublasTest, DeviceScalarsWrittenByEarlierWorkAreUsed) {
  float* a = identity(this);
  float* c = device_copy(std::vector<float>{1, 1, 1, 1});
  CUdeviceptr scalars = 0;
  // Room for two floats, alpha at byte 0 and beta at byte 4.
  ASSERT_EQ(cu::cuMemAlloc_v2(&scalars, 8), 0);
  ASSERT_EQ(cu::cuMemsetD32Async(scalars, 0x40800000u, 1, stream), 0);      // alpha 4.0f
  ASSERT_EQ(cu::cuMemsetD32Async(scalars + 4, 0xbf800000u, 1, stream), 0);  // beta -1.0f
  ASSERT_EQ(blas::cublasSetPointerMode_v2(handle, 1), kSuccess);
  auto* s = reinterpret_cast<float*>(scalars);
  // Nothing has waited for the two memsets, so the right scalars are found only if they are read
  // when the product's turn comes in the stream.
  ASSERT_EQ(blas::cublasSgemm_v2(handle, N, N, 2, 2, 2, s, a, 2, a, 2, s + 1, c, 2), kSuccess);
  // 4 * I - 1 * C with C all ones: 4 - 1 = 3 on the diagonal and 0 - 1 = -1 elsewhere.
  EXPECT_EQ(host_copy(c, 4), (std::vector<float>{3, -1, -1, 3}));
  EXPECT_EQ(cu::cuMemFree_v2(scalars), 0);
}

TEST_F(CublasTest, HandleSettingsAreKeptAndChecked) {
  CUstream got = nullptr;
  ASSERT_EQ(blas::cublasGetStream_v2(handle, &got), kSuccess);
  EXPECT_EQ(got, stream);
  int mode = -1;
  ASSERT_EQ(blas::cublasGetPointerMode_v2(handle, &mode), kSuccess);
  EXPECT_EQ(mode, 0);
  ASSERT_EQ(blas::cublasSetPointerMode_v2(handle, 1), kSuccess);
  ASSERT_EQ(blas::cublasGetPointerMode_v2(handle, &mode), kSuccess);
  EXPECT_EQ(mode, 1);
  // Host (0) and device (1) are the two pointer modes, so 2 is the first value beyond them.
  EXPECT_EQ(blas::cublasSetPointerMode_v2(handle, 2), kInvalidValue);
  ASSERT_EQ(blas::cublasGetMathMode(handle, &mode), kSuccess);
  EXPECT_EQ(mode, 0);
  // The last value is mode 3 with the flag 16, that is 19. It must come back as 19, with the flag
  // still in it.
  for (int m : {1, 2, 3, 3 | 16}) {
    ASSERT_EQ(blas::cublasSetMathMode(handle, m), kSuccess) << m;
    ASSERT_EQ(blas::cublasGetMathMode(handle, &mode), kSuccess);
    EXPECT_EQ(mode, m);
  }
  EXPECT_EQ(blas::cublasSetMathMode(handle, 4), kInvalidValue);
  EXPECT_EQ(blas::cublasSetMathMode(handle, 32), kInvalidValue);
  EXPECT_EQ(blas::cublasGetMathMode(handle, nullptr), kInvalidValue);

  // A second handle has its own settings; the default stream is null.
  cublasHandle_t other = nullptr;
  ASSERT_EQ(blas::cublasCreate_v2(&other), kSuccess);
  ASSERT_EQ(blas::cublasGetStream_v2(other, &got), kSuccess);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(blas::cublasGetPointerMode_v2(other, &mode), kSuccess);
  EXPECT_EQ(mode, 0);
  ASSERT_EQ(blas::cublasDestroy_v2(other), kSuccess);
  // The first destroy removed the pointer from the registry, so the second one fails on the lookup
  // and does not reach the delete.
  EXPECT_EQ(blas::cublasDestroy_v2(other), kNotInitialized);
  EXPECT_EQ(blas::cublasCreate_v2(nullptr), kInvalidValue);
}

TEST_F(CublasTest, CallsWithoutALiveHandleAreNotInitialized) {
  // Holds the address of a freed handle. No handle may be created between the destroy and the
  // loop, because a new one could get the same address and make it live again.
  cublasHandle_t gone = nullptr;
  ASSERT_EQ(blas::cublasCreate_v2(&gone), kSuccess);
  ASSERT_EQ(blas::cublasDestroy_v2(gone), kSuccess);
  const float one = 1.0f;
  float* a = identity(this);
  for (cublasHandle_t h : {static_cast<cublasHandle_t>(nullptr), gone}) {
    // The other arguments are valid, so the missing handle is the one reason left to refuse the
    // call.
    EXPECT_EQ(blas::cublasSgemm_v2(h, N, N, 2, 2, 2, &one, a, 2, a, 2, &one, a, 2), kNotInitialized);
    EXPECT_EQ(blas::cublasSetStream_v2(h, stream), kNotInitialized);
    EXPECT_EQ(blas::cublasSetPointerMode_v2(h, 0), kNotInitialized);
  }
}

TEST_F(CublasTest, BadArgumentsAreInvalidValueAndQueueNothing) {
  // The product's result stays as it was, so a refused call must not have
  // run in part.
  float* a = device_copy(std::vector<float>(64, 1.0f));
  // The value 9 shows whether anything ran: A and B are all ones, so an accepted 4 x 4 product
  // with both scalars 1 would turn it into 4 + 9 = 13.
  float* c = device_copy(std::vector<float>(64, 9.0f));
  const float one = 1.0f;
  struct Case {
    const char* what;
    int ta, tb, m, n, k, lda, ldb, ldc;
  };
  // Each row breaks one rule and keeps the rest, so the rule under test is the one that must
  // refuse it. A leading dimension has to be at least max(1, stored rows), which is why 0 is bad
  // even for an empty A.
  const Case cases[] = {
      {"negative m", N, N, -1, 4, 4, 4, 4, 4},
      {"negative n", N, N, 4, -1, 4, 4, 4, 4},
      {"negative k", N, N, 4, 4, -1, 4, 4, 4},
      {"lda below m (A not transposed)", N, N, 4, 4, 2, 3, 4, 4},
      {"lda below k (A transposed)", T, N, 2, 4, 4, 3, 4, 4},
      {"ldb below k (B not transposed)", N, N, 4, 4, 4, 4, 3, 4},
      {"ldb below n (B transposed)", N, T, 4, 4, 2, 4, 3, 4},
      {"ldc below m", N, N, 4, 4, 4, 4, 4, 3},
      {"lda 0 for an empty A", N, N, 0, 4, 4, 0, 4, 1},
      {"operation 3", 3, N, 4, 4, 4, 4, 4, 4},
      {"operation -1", N, -1, 4, 4, 4, 4, 4, 4},
  };
  for (const Case& x : cases) {
    EXPECT_EQ(blas::cublasSgemm_v2(handle, x.ta, x.tb, x.m, x.n, x.k, &one, a, x.lda, a, x.ldb, &one, c, x.ldc),
              kInvalidValue)
        << "sgemm: " << x.what;
    const double done = 1.0;
    EXPECT_EQ(blas::cublasDgemm_v2(handle, x.ta, x.tb, x.m, x.n, x.k, &done, reinterpret_cast<double*>(a), x.lda,
                                   reinterpret_cast<double*>(a), x.ldb, &done, reinterpret_cast<double*>(c), x.ldc),
              kInvalidValue)
        << "dgemm: " << x.what;
    EXPECT_EQ(blas::cublasGemmEx(handle, x.ta, x.tb, x.m, x.n, x.k, &one, a, 0, x.lda, a, 0, x.ldb, &one, c, 0, x.ldc,
                                 68, -1),
              kInvalidValue)
        << "GemmEx: " << x.what;
    // A batch count of 1 with strides of 0 is acceptable in itself, so the refusal must come from
    // the case's own bad argument.
    EXPECT_EQ(blas::cublasSgemmStridedBatched(handle, x.ta, x.tb, x.m, x.n, x.k, &one, a, x.lda, 0, a, x.ldb, 0, &one,
                                              c, x.ldc, 0, 1),
              kInvalidValue)
        << "strided batched: " << x.what;
  }
  EXPECT_EQ(blas::cublasSgemmStridedBatched(handle, N, N, 2, 2, 2, &one, a, 2, 4, a, 2, 4, &one, c, 2, 4, -1),
            kInvalidValue);
  // A null alpha must be refused before it is read, since in host mode the call reads the scalar
  // at once.
  EXPECT_EQ(blas::cublasSgemm_v2(handle, N, N, 2, 2, 2, nullptr, a, 2, a, 2, &one, c, 2), kInvalidValue);
  struct GemvCase {
    const char* what;
    int trans, m, n, lda, incx, incy;
  };
  // Here lda is measured against m for a transposed A as well, because A is stored as m x n
  // whatever the operation. A stride of 0 would put all elements of a vector in one place.
  const GemvCase gemv_cases[] = {
      {"negative m", N, -1, 2, 2, 1, 1}, {"negative n", N, 2, -1, 2, 1, 1}, {"lda below m", T, 4, 2, 3, 1, 1},
      {"incx 0", N, 2, 2, 2, 0, 1},      {"incy 0", N, 2, 2, 2, 1, 0},      {"operation 7", 7, 2, 2, 2, 1, 1},
  };
  for (const GemvCase& x : gemv_cases) {
    EXPECT_EQ(blas::cublasSgemv_v2(handle, x.trans, x.m, x.n, &one, a, x.lda, a, x.incx, &one, c, x.incy),
              kInvalidValue)
        << "sgemv: " << x.what;
  }
  // Reading back waits for the stream, so a product queued by mistake would have run by now and be
  // seen in C.
  EXPECT_EQ(host_copy(c, 64), std::vector<float>(64, 9.0f));
}

TEST_F(CublasTest, UnsupportedEntryPointsAndTypesAreNotSupported) {
  float x[4] = {1, 2, 3, 4};
  const float one = 1.0f;
  EXPECT_EQ(blas::cublasSaxpy_v2(handle, 4, &one, x, 1, x, 1), kNotSupported);
  EXPECT_EQ(blas::cublasSgemm_v2_64(handle, N, N, 2, 2, 2, &one, x, 2, x, 2, &one, x, 2), kNotSupported);
  // The null arrays of matrix pointers do no harm, because an entry point without an
  // implementation answers before it looks at its arguments.
  EXPECT_EQ(blas::cublasSgemmBatched(handle, N, N, 2, 2, 2, &one, nullptr, 2, nullptr, 2, &one, nullptr, 2, 1),
            kNotSupported);
  // GemmEx: half-precision data (type 2) and double compute (70).
  EXPECT_EQ(blas::cublasGemmEx(handle, N, N, 2, 2, 2, &one, x, 2, 2, x, 2, 2, &one, x, 2, 2, 68, -1), kNotSupported);
  // The data types are all float here, so the compute type alone must cause the refusal.
  EXPECT_EQ(blas::cublasGemmEx(handle, N, N, 2, 2, 2, &one, x, 0, 2, x, 0, 2, &one, x, 0, 2, 70, -1), kNotSupported);
  EXPECT_EQ(std::vector<float>(x, x + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_STREQ(blas::cublasGetStatusName(7), "CUBLAS_STATUS_INVALID_VALUE");
  EXPECT_STREQ(blas::cublasGetStatusName(15), "CUBLAS_STATUS_NOT_SUPPORTED");
}

TEST_F(CublasTest, ThroughTheGpuLayerSgemmChargesMnkTimesFive) {
  const float one = 1.0f;
  // The sizes are those of a 7 x 11 by 11 x 9 product without padding. All factors are 1, so each
  // element of C is the inner dimension, 11.
  float* a = device_copy(std::vector<float>(7 * 11, 1.0f));
  float* b = device_copy(std::vector<float>(11 * 9, 1.0f));
  float* c = device_copy(std::vector<float>(7 * 9, 0.0f));
  (void)gantry::RTSigFuel::take_fuel_used();
  ASSERT_EQ(blas::cublasSgemm_v2(handle, N, N, 7, 9, 11, &one, a, 7, b, 11, &one, c, 7), kSuccess);
  // 7 * 9 * 11 * 5 = 3465. Taking the count also clears it, which is why the checks below expect
  // the charge of one call and not a running total.
  EXPECT_EQ(gantry::RTSigFuel::take_fuel_used(), uint64_t{7 * 9 * 11 * 5});
  EXPECT_EQ(host_copy(c, 63), std::vector<float>(63, 11.0f));
  // A refused call is charged all the same; other entry points charge 5.
  EXPECT_EQ(blas::cublasSgemm_v2(handle, N, N, 7, 9, 11, &one, a, 3, b, 11, &one, c, 7), kInvalidValue);
  EXPECT_EQ(gantry::RTSigFuel::take_fuel_used(), uint64_t{7 * 9 * 11 * 5});
  // The sizes are 0 and the scalars null, so the call is refused, and a charge by size would be 0.
  // The 5 expected next is therefore the flat charge.
  EXPECT_EQ(blas::cublasDgemm_v2(handle, N, N, 0, 0, 0, nullptr, nullptr, 1, nullptr, 1, nullptr, nullptr, 1),
            kInvalidValue);
  EXPECT_EQ(gantry::RTSigFuel::take_fuel_used(), 5u);
}

}  // namespace
