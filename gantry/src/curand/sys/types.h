// Types of the cuRAND C API, declared by this project in ABI-identical form:
// enumerations as int, handles as pointers to incomplete structs. Kept in
// this namespace so they never collide with NVIDIA's.
#pragma once

#include <cstddef>

struct CUstream_st;  // the driver's stream (driver_abi/types.h)

namespace gantry::curand::sys {

typedef int curandStatus_t;  // 0 is CURAND_STATUS_SUCCESS
typedef struct curandGenerator_st* curandGenerator_t;
typedef struct curandDiscreteDistribution_st* curandDiscreteDistribution_t;
typedef int curandRngType_t;
typedef int curandOrdering_t;
typedef int curandDirectionVectorSet_t;
typedef int curandMethod_t;
typedef int libraryPropertyType;
typedef unsigned int curandDirectionVectors32_t[32];
typedef unsigned long long curandDirectionVectors64_t[64];
typedef ::CUstream_st* cudaStream_t;

inline constexpr curandStatus_t CURAND_STATUS_SUCCESS = 0;
// The library's default pseudo-random generator kind.
inline constexpr curandRngType_t CURAND_RNG_PSEUDO_DEFAULT = 100;

}  // namespace gantry::curand::sys
