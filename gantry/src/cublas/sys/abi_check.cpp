// Compiles this project's cuBLAS declarations beside NVIDIA's header and
// fails the build if any entry point's signature does not match (see
// abi_match.h for what "matches" means). Built only where NVIDIA's headers
// are installed; nothing from it is linked into the layer.
#include <cublas_v2.h>

#include "gantry/src/driver/sys/abi_match.h"
#include "gantry/src/cublas/sys/mod.h"

namespace ours = gantry::cublas::sys;
using gantry::abi::kFnMatches;

// NVIDIA's C++ header adds inline overloads of these three (and their "_64"
// twins) that take the compute type as a data type, so &::name is ambiguous;
// they are checked below against the exported C form, named explicitly.
#define ZOR_OVERLOADED_cublasGemmEx ~, 1
#define ZOR_OVERLOADED_cublasGemmEx_64 ~, 1
#define ZOR_OVERLOADED_cublasGemmBatchedEx ~, 1
#define ZOR_OVERLOADED_cublasGemmBatchedEx_64 ~, 1
#define ZOR_OVERLOADED_cublasGemmStridedBatchedEx ~, 1
#define ZOR_OVERLOADED_cublasGemmStridedBatchedEx_64 ~, 1

#define ZOR_SECOND(a, b, ...) b
#define ZOR_IS_PROBE(...) ZOR_SECOND(__VA_ARGS__, 0, 0)
#define ZOR_CAT_(a, b) a##b
#define ZOR_CAT(a, b) ZOR_CAT_(a, b)
#define ZOR_CHECK_0(name) \
  static_assert(kFnMatches<decltype(&::name), decltype(&ours::name)>, "signature differs from NVIDIA's: " #name);
#define ZOR_CHECK_1(name)
#define ZOR_CUBLAS(ret, name, params, args) ZOR_CAT(ZOR_CHECK_, ZOR_IS_PROBE(ZOR_OVERLOADED_##name))(name)
#include "gantry/src/cublas/sys/expand.def"
#undef ZOR_CUBLAS

#define ZOR_CHECK_EXPLICIT(name, nvidia_type)                                       \
  static_assert(kFnMatches<decltype(static_cast<nvidia_type>(&::name)), decltype(&ours::name)>, \
                "signature differs from NVIDIA's: " #name);

template <class I>
using GemmEx = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t, cublasOperation_t, I, I, I, const void*,
                                  const void*, cudaDataType, I, const void*, cudaDataType, I, const void*, void*,
                                  cudaDataType, I, cublasComputeType_t, cublasGemmAlgo_t);
template <class I>
using GemmBatchedEx = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t, cublasOperation_t, I, I, I,
                                         const void*, const void* const[], cudaDataType, I, const void* const[],
                                         cudaDataType, I, const void*, void* const[], cudaDataType, I, I,
                                         cublasComputeType_t, cublasGemmAlgo_t);
template <class I>
using GemmStridedBatchedEx = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t, cublasOperation_t, I, I, I,
                                                const void*, const void*, cudaDataType, I, long long int,
                                                const void*, cudaDataType, I, long long int, const void*, void*,
                                                cudaDataType, I, long long int, I, cublasComputeType_t,
                                                cublasGemmAlgo_t);
ZOR_CHECK_EXPLICIT(cublasGemmEx, GemmEx<int>)
ZOR_CHECK_EXPLICIT(cublasGemmEx_64, GemmEx<int64_t>)
ZOR_CHECK_EXPLICIT(cublasGemmBatchedEx, GemmBatchedEx<int>)
ZOR_CHECK_EXPLICIT(cublasGemmBatchedEx_64, GemmBatchedEx<int64_t>)
ZOR_CHECK_EXPLICIT(cublasGemmStridedBatchedEx, GemmStridedBatchedEx<int>)
ZOR_CHECK_EXPLICIT(cublasGemmStridedBatchedEx_64, GemmStridedBatchedEx<int64_t>)
