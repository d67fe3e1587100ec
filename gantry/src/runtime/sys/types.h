// Types of the CUDA runtime C API, declared by this project in ABI-identical
// form: enumerations as int, handles as pointers to the same incomplete
// structs the driver uses (driver_abi/types.h), and the external-memory
// descriptors left incomplete (the layer only passes them through). Kept in
// this namespace so they never collide with NVIDIA's.
#pragma once

#include <cstddef>

struct CUstream_st;
struct CUevent_st;
struct CUexternalMemory_st;

namespace gantry::runtime::sys {

typedef int cudaError_t;  // 0 is cudaSuccess
typedef ::CUstream_st* cudaStream_t;
typedef ::CUevent_st* cudaEvent_t;
typedef ::CUexternalMemory_st* cudaExternalMemory_t;
struct cudaExternalMemoryHandleDesc;
struct cudaExternalMemoryBufferDesc;
typedef int cudaDeviceAttr;
typedef int cudaLimit;
typedef int cudaFuncAttribute;
typedef int cudaFuncCache;
typedef int cudaMemcpyKind;
typedef void (*cudaHostFn_t)(void* userData);

inline constexpr cudaError_t cudaSuccess = 0;

}  // namespace gantry::runtime::sys
