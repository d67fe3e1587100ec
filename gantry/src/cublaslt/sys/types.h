// Types of the cuBLASLt C API, declared by this project in ABI-identical
// form: enumerations as int, descriptors as pointers to incomplete structs,
// and the two structs the layer reads (an algorithm and a heuristic result)
// with NVIDIA's sizes and field order. Status, compute and data types are
// cuBLAS's (cublas/sys/types.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gantry/src/cublas/sys/types.h"

namespace gantry::cublaslt::sys {

using cublas::sys::cublasComputeType_t;
using cublas::sys::cublasStatus_t;
using cublas::sys::cudaDataType;
using cublas::sys::cudaStream_t;
using cublas::sys::libraryPropertyType;

typedef struct cublasLtContext* cublasLtHandle_t;
typedef struct cublasLtMatmulDesc_st* cublasLtMatmulDesc_t;
typedef struct cublasLtMatrixLayout_st* cublasLtMatrixLayout_t;
typedef struct cublasLtMatrixTransformDesc_st* cublasLtMatrixTransformDesc_t;
typedef struct cublasLtMatmulPreference_st* cublasLtMatmulPreference_t;

typedef int cublasLtMatrixLayoutAttribute_t;
typedef int cublasLtMatmulDescAttributes_t;
typedef int cublasLtMatrixTransformDescAttributes_t;
typedef int cublasLtMatmulPreferenceAttributes_t;
typedef int cublasLtMatmulAlgoCapAttributes_t;
typedef int cublasLtMatmulAlgoConfigAttributes_t;
typedef void (*cublasLtLoggerCallback_t)(int logLevel, const char* functionName, const char* message);

// An opaque algorithm description, filled by the library.
struct cublasLtMatmulAlgo_t {
  uint64_t data[8];
};

// One answer of the algorithm heuristic; `state` is 0 when usable.
struct cublasLtMatmulHeuristicResult_t {
  cublasLtMatmulAlgo_t algo;
  size_t workspaceSize;
  cublasStatus_t state;
  float wavesCount;
  int reserved[4];
};
static_assert(sizeof(cublasLtMatmulHeuristicResult_t) == 96);

}  // namespace gantry::cublaslt::sys
