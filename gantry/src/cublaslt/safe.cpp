/*
 * Owns cuBLASLt library objects and ties their lifetime to C++ scope, using the result layer for
 * every library call. Each create function wraps a raw handle in an object, and each destructor
 * swaps that handle for null before destroying it, so a moved-from object does nothing. The
 * setters write attributes into the library object behind the handle, which is why they can be
 * const. A CudaBlasLT also holds a device workspace, whose size depends on the compute capability,
 * and a reference to its stream.
 */
#include "gantry/src/cublaslt/safe.h"

#include "gantry/src/cublaslt/result.h"
#include "gantry/src/driver/safe/core.h"
#include "support/panic.h"

namespace gantry {
namespace {

namespace res = cublaslt::result;

constexpr CUdevice_attribute kComputeCapabilityMajor = 75;
constexpr size_t kSmallWorkspace = 4194304;   // 4 MiB
constexpr size_t kLargeWorkspace = 33554432;  // 32 MiB

// Attribute numbers of the layout, descriptor and preference setters. The attribute types are all
// plain int, so the compiler cannot catch a number used with the wrong setter: 3 and 4 here belong
// to the descriptor, 5 and 6 to the layout.
constexpr int kLayoutBatchCount = 5;
constexpr int kLayoutStridedBatchOffset = 6;
constexpr int kDescTransA = 3;
constexpr int kDescTransB = 4;
constexpr int kDescEpilogue = 7;
constexpr int kDescBiasPointer = 8;
constexpr int kDescBiasBatchStride = 10;
constexpr int kPrefMaxWorkspaceBytes = 1;

}  // namespace

Result<Workspace, DriverError> Workspace::create(const Arc<CudaStream>& stream) {
  const CudaContext& ctx = *stream->context;
  if (auto r = ctx.bind_to_thread(); !r) return Err(r.error());
  auto major = ctx.attribute(kComputeCapabilityMajor);
  if (!major) return Err(major.error());
  // Major version 8 gives 4194304 bytes; 9 gives 33554432.
  const size_t size = major.value() < 9 ? kSmallWorkspace : kLargeWorkspace;
  auto buffer = alloc<uint8_t>(stream, size);
  if (!buffer) return Err(buffer.error());
  return Workspace{std::move(buffer.value()), size};
}

Result<CudaBlasLT, CublasError> CudaBlasLT::create(Arc<CudaStream> stream) {
  auto handle = res::create_handle();
  if (!handle) return Err(handle.error());
  auto workspace = Workspace::create(stream);
  // A workspace failure is a DriverError, which this function's CublasError result cannot carry,
  // so it ends in a panic.
  if (!workspace) zor::panic_unexpected_error(workspace.error().debug());
  // The stream is moved only here, since creating the workspace above still needed it.
  return CudaBlasLT(std::move(workspace.value()), handle.value(), std::move(stream));
}

CudaBlasLT::~CudaBlasLT() noexcept(false) {
  // This body runs before the members are destroyed, so the library handle goes while the
  // workspace and the stream reference are still held.
  cublaslt::sys::cublasLtHandle_t handle = std::exchange(handle_, nullptr);
  if (handle == nullptr) return;
  if (auto r = res::destroy_handle(handle); !r) zor::panic_unexpected_error_in_cleanup(r.error().debug());
}

Result<MatrixLayout, CublasError> MatrixLayout::create(cublaslt::sys::cudaDataType type, uint64_t rows,
                                                       uint64_t cols, int64_t ld) {
  auto h = res::create_matrix_layout(type, rows, cols, ld);
  if (!h) return Err(h.error());
  return MatrixLayout(h.value());
}

MatrixLayout::~MatrixLayout() noexcept(false) {
  // The null test comes first and short-circuits, so a moved-from layout never reaches the
  // library.
  if (auto h = std::exchange(handle_, nullptr); h != nullptr && !res::destroy_matrix_layout(h)) {
    zor::panic_in_cleanup("Unable to destroy matrix layout");
  }
}

Result<void, CublasError> MatrixLayout::set_batch(int32_t batch_count, int64_t stride) const {
  // The two writes are not atomic: if the stride fails, the batch count already written stays in
  // the layout.
  if (auto r = res::set_matrix_layout_attribute(handle_, kLayoutBatchCount, &batch_count, sizeof batch_count); !r) {
    return r;
  }
  return res::set_matrix_layout_attribute(handle_, kLayoutStridedBatchOffset, &stride, sizeof stride);
}

Result<MatmulDesc, CublasError> MatmulDesc::create(cublaslt::sys::cublasComputeType_t compute_type,
                                                   cublaslt::sys::cudaDataType scale_type) {
  auto h = res::create_matmul_desc(compute_type, scale_type);
  if (!h) return Err(h.error());
  return MatmulDesc(h.value());
}

MatmulDesc::~MatmulDesc() noexcept(false) {
  if (auto h = std::exchange(handle_, nullptr); h != nullptr && !res::destroy_matmul_desc(h)) {
    zor::panic_in_cleanup("Unable to destroy matmul desc");
  }
}

Result<void, CublasError> MatmulDesc::set_transpose(bool first_operand, int32_t value) const {
  return res::set_matmul_desc_attribute(handle_, first_operand ? kDescTransA : kDescTransB, &value, sizeof value);
}

// The epilogue is written last, so a failed bias write returns before it changes. A stride given
// without a bias is ignored.
Result<void, CublasError> MatmulDesc::set_epilogue(std::optional<uint64_t> bias, std::optional<Activation> activation,
                                                   std::optional<int64_t> bias_stride) const {
  int32_t epilogue = 0;
  if (bias) {
    // The library gets a pointer to this local, which holds the 8-byte bias address, and not the
    // address itself.
    const uint64_t address = *bias;
    if (auto r = res::set_matmul_desc_attribute(handle_, kDescBiasPointer, &address, sizeof address); !r) return r;
    if (bias_stride) {
      const int64_t stride = *bias_stride;
      if (auto r = res::set_matmul_desc_attribute(handle_, kDescBiasBatchStride, &stride, sizeof stride); !r) {
        return r;
      }
    }
    // A bias with GELU gives 36, and a bias alone gives 4.
    epilogue = !activation ? 4 : *activation == Activation::kRelu ? 6 : 36;
  } else {
    // ReLU without a bias gives 2. With neither, 1 is still written, which replaces an epilogue
    // set by an earlier call.
    epilogue = !activation ? 1 : *activation == Activation::kRelu ? 2 : 32;
  }
  return res::set_matmul_desc_attribute(handle_, kDescEpilogue, &epilogue, sizeof epilogue);
}

Result<MatmulPref, CublasError> MatmulPref::create() {
  auto h = res::create_matmul_pref();
  if (!h) return Err(h.error());
  return MatmulPref(h.value());
}

MatmulPref::~MatmulPref() noexcept(false) {
  if (auto h = std::exchange(handle_, nullptr); h != nullptr && !res::destroy_matmul_pref(h)) {
    zor::panic_in_cleanup("Unable to destroy matmul pref");
  }
}

Result<void, CublasError> MatmulPref::set_workspace_size(uint64_t bytes) const {
  return res::set_matmul_pref_attribute(handle_, kPrefMaxWorkspaceBytes, &bytes, sizeof bytes);
}

}  // namespace gantry
