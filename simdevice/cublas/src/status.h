// cuBLAS status values and the settings values the simulated cuBLAS reads.
//
// The numbers are NVIDIA's (the cuBLAS C API's enumerations); the names
// are those of the enumerators.
#pragma once

#include "gantry/src/cublas/sys/types.h"

namespace simcublas {
using namespace gantry::cublas::sys;

inline constexpr cublasStatus_t kStatusSuccess = 0;
inline constexpr cublasStatus_t kStatusNotInitialized = 1;
inline constexpr cublasStatus_t kStatusAllocFailed = 3;
inline constexpr cublasStatus_t kStatusInvalidValue = 7;
inline constexpr cublasStatus_t kStatusExecutionFailed = 13;
inline constexpr cublasStatus_t kStatusNotSupported = 15;

// cublasOperation_t
inline constexpr int kOpN = 0;
inline constexpr int kOpT = 1;
inline constexpr int kOpC = 2;  // conjugate transpose: a plain transpose for real data

// cublasPointerMode_t
inline constexpr int kPointerModeHost = 0;
inline constexpr int kPointerModeDevice = 1;

// cublasMath_t: one of four modes, optionally with the flag that forbids
// reduced-precision reductions.
inline constexpr int kDefaultMath = 0;
inline constexpr int kTensorOpMath = 1;
inline constexpr int kPedanticMath = 2;
inline constexpr int kTf32TensorOpMath = 3;
inline constexpr int kDisallowReducedPrecisionReduction = 16;

// cudaDataType and cublasComputeType_t, the values GemmEx accepts.
inline constexpr int kDataR32F = 0;
inline constexpr int kCompute32F = 68;
inline constexpr int kCompute32FPedantic = 69;
inline constexpr int kCompute32FFast16F = 74;
inline constexpr int kCompute32FFast16BF = 75;
inline constexpr int kCompute32FFastTf32 = 77;

// The enumerator's name ("CUBLAS_STATUS_INVALID_VALUE"), or
// "CUBLAS_STATUS_UNKNOWN" for a value that names none.
const char* status_name(cublasStatus_t status);

}  // namespace simcublas
