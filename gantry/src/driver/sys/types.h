// Basic types of the CUDA driver API, declared by this project.
//
// Only the handle and scalar types that the binding tables and the layers
// above need. Opaque handles are pointers to incomplete structs, as the
// driver API defines them; device addresses are 64-bit integers.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef int CUresult;  // status; 0 is CUDA_SUCCESS
typedef int CUdevice;
typedef uint64_t CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef struct CUevent_st* CUevent;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
}
