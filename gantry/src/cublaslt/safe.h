// cuBLASLt objects: the handle bound to a stream with its workspace, and
// the three descriptors (matrix layout, matmul descriptor, matmul
// preference), each owning one library handle.
//
// Invariants: every object holds a live handle until released or moved
// from (then null). Releasing destroys the handle; a failure there is a
// panic, so destructors may throw (also out of the Result that made the
// object). A failure while another panic unwinds aborts the process.
// Thread-safety: one owner at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "gantry/src/cublas/result.h"
#include "gantry/src/cublaslt/sys/types.h"
#include "gantry/src/driver/result.h"
#include "gantry/src/driver/safe/slice.h"
#include "support/result.h"
#include "support/shared.h"

namespace gantry {

// Device scratch memory for cuBLASLt: 4 MiB below compute capability 9,
// 32 MiB from 9 on. Its bytes are not cleared.
struct Workspace {
  CudaSlice<uint8_t> buffer;
  size_t size = 0;

  // Checks and binds the stream's context, reads the device's compute
  // capability major number and allocates the workspace on the stream as
  // any device buffer is allocated (limit check, accounting, events).
  static Result<Workspace, DriverError> create(const Arc<CudaStream>& stream);
};

// A cuBLASLt handle with its workspace, bound to a stream.
class CudaBlasLT {
 public:
  // cublasLtCreate, then the workspace on `stream` (a workspace failure is a
  // panic). The stream reference passes in.
  static Result<CudaBlasLT, CublasError> create(Arc<CudaStream> stream);

  CudaBlasLT(const CudaBlasLT&) = delete;
  CudaBlasLT& operator=(const CudaBlasLT&) = delete;
  CudaBlasLT(CudaBlasLT&& o) noexcept
      : workspace_(std::move(o.workspace_)), handle_(std::exchange(o.handle_, nullptr)), stream_(std::move(o.stream_)) {}
  CudaBlasLT& operator=(CudaBlasLT&&) = delete;
  ~CudaBlasLT() noexcept(false);

  cublaslt::sys::cublasLtHandle_t handle() const { return handle_; }
  const Workspace& workspace() const { return workspace_; }
  const Arc<CudaStream>& stream() const { return stream_; }

 private:
  CudaBlasLT(Workspace w, cublaslt::sys::cublasLtHandle_t h, Arc<CudaStream> s)
      : workspace_(std::move(w)), handle_(h), stream_(std::move(s)) {}

  Workspace workspace_;
  cublaslt::sys::cublasLtHandle_t handle_ = nullptr;
  Arc<CudaStream> stream_;
};

// A matrix layout: element type, rows, columns, leading dimension.
class MatrixLayout {
 public:
  static Result<MatrixLayout, CublasError> create(cublaslt::sys::cudaDataType type, uint64_t rows, uint64_t cols,
                                                  int64_t ld);
  MatrixLayout(MatrixLayout&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  MatrixLayout& operator=(MatrixLayout&&) = delete;
  ~MatrixLayout() noexcept(false);  // panics "Unable to destroy matrix layout"

  // Batch count (attribute 5, 4 bytes), then strided batch offset
  // (attribute 6, 8 bytes).
  Result<void, CublasError> set_batch(int32_t batch_count, int64_t stride) const;
  cublaslt::sys::cublasLtMatrixLayout_t handle() const { return handle_; }

 private:
  explicit MatrixLayout(cublaslt::sys::cublasLtMatrixLayout_t h) : handle_(h) {}
  cublaslt::sys::cublasLtMatrixLayout_t handle_;
};

// The activation applied by a matmul epilogue.
enum class Activation { kRelu, kGelu };

// A matmul descriptor: compute type and scale type.
class MatmulDesc {
 public:
  static Result<MatmulDesc, CublasError> create(cublaslt::sys::cublasComputeType_t compute_type,
                                                cublaslt::sys::cudaDataType scale_type);
  MatmulDesc(MatmulDesc&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  MatmulDesc& operator=(MatmulDesc&&) = delete;
  ~MatmulDesc() noexcept(false);  // panics "Unable to destroy matmul desc"

  // The transpose of the first (attribute 3) or second (attribute 4)
  // operand, 4 bytes.
  Result<void, CublasError> set_transpose(bool first_operand, int32_t value) const;
  // With a bias address: the address (attribute 8), the bias stride if given
  // (attribute 10), then epilogue 4 / 6 / 36 for no activation / ReLU /
  // GELU; without one, epilogue 1 / 2 / 32. The epilogue is attribute 7.
  Result<void, CublasError> set_epilogue(std::optional<uint64_t> bias, std::optional<Activation> activation,
                                         std::optional<int64_t> bias_stride) const;
  cublaslt::sys::cublasLtMatmulDesc_t handle() const { return handle_; }

 private:
  explicit MatmulDesc(cublaslt::sys::cublasLtMatmulDesc_t h) : handle_(h) {}
  cublaslt::sys::cublasLtMatmulDesc_t handle_;
};

// A matmul preference (search limits for the algorithm heuristic).
class MatmulPref {
 public:
  static Result<MatmulPref, CublasError> create();
  MatmulPref(MatmulPref&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  MatmulPref& operator=(MatmulPref&&) = delete;
  ~MatmulPref() noexcept(false);  // panics "Unable to destroy matmul pref"

  // Largest workspace the algorithm may use (attribute 1, 8 bytes).
  Result<void, CublasError> set_workspace_size(uint64_t bytes) const;
  cublaslt::sys::cublasLtMatmulPreference_t handle() const { return handle_; }

 private:
  explicit MatmulPref(cublaslt::sys::cublasLtMatmulPreference_t h) : handle_(h) {}
  cublaslt::sys::cublasLtMatmulPreference_t handle_;
};

}  // namespace gantry
