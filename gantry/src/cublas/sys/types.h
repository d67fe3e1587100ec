// Types of the cuBLAS C API, declared by this project in ABI-identical form.
//
// Enumerations are plain int (NVIDIA's enums are 4-byte ints), opaque
// handles are pointers to incomplete structs, and the complex types are
// structs of two floats or doubles with NVIDIA's alignment. They live in
// this namespace so they never collide with NVIDIA's own declarations.
#pragma once

#include <cstddef>
#include <cstdint>

// The driver's stream type (driver_abi/types.h names the same struct).
struct CUstream_st;

namespace gantry::cublas::sys {

typedef int cublasStatus_t;  // 0 is CUBLAS_STATUS_SUCCESS
typedef struct cublasContext* cublasHandle_t;
typedef int cublasOperation_t;
typedef int cublasFillMode_t;
typedef int cublasDiagType_t;
typedef int cublasSideMode_t;
typedef int cublasPointerMode_t;
typedef int cublasAtomicsMode_t;
typedef int cublasMath_t;
typedef int cublasGemmAlgo_t;
typedef int cublasComputeType_t;
typedef int cudaDataType;
typedef int libraryPropertyType;
typedef ::CUstream_st* cudaStream_t;
typedef void (*cublasLogCallback)(const char* msg);

struct alignas(8) cuComplex {
  float x, y;
};
struct alignas(16) cuDoubleComplex {
  double x, y;
};

// Status values the layer itself names.
inline constexpr cublasStatus_t CUBLAS_STATUS_SUCCESS = 0;
inline constexpr cublasStatus_t CUBLAS_STATUS_NOT_INITIALIZED = 1;
inline constexpr cublasStatus_t CUBLAS_STATUS_INVALID_VALUE = 7;

}  // namespace gantry::cublas::sys
