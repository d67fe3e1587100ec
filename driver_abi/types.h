// Types of the CUDA driver API, declared by this project.
//
// Only the types that the driver binding table (driver.def) names. They
// follow the driver API's published C interface: enumerations are passed as
// int-sized values, opaque handles are pointers to incomplete structs, device
// addresses are 64-bit integers, and the few structs the table passes keep
// the driver's field order and sizes so that a real driver reads them
// correctly. Nothing here allocates or has behaviour; it is a header of
// plain declarations, usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef int CUresult;  // status; 0 is CUDA_SUCCESS (see status.def)
typedef int CUdevice;
typedef uint64_t CUdeviceptr;
typedef uint32_t cuuint32_t;
typedef uint64_t cuuint64_t;

// Opaque handles.
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef struct CUevent_st* CUevent;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
typedef struct CUgraph_st* CUgraph;
typedef struct CUgraphNode_st* CUgraphNode;
typedef struct CUgraphExec_st* CUgraphExec;
typedef struct CUextMemory_st* CUexternalMemory;
typedef struct CUmemPoolHandle_st* CUmemoryPool;
typedef struct CUlinkState_st* CUlinkState;

// Enumerations, passed as int.
typedef int CUdevice_attribute;
typedef int CUdevice_P2PAttribute;
typedef int CUfunction_attribute;
typedef int CUfunc_cache;
typedef int CUlimit;
typedef int CUjit_option;
typedef int CUjitInputType;
typedef int CUmoduleLoadingMode;
typedef int CUstreamCaptureMode;
typedef int CUstreamCaptureStatus;
typedef int CUmem_advise;
typedef int CUmemPool_attribute;
typedef int CUpointer_attribute;
typedef int CUexecAffinityType;
typedef int CUexternalMemoryHandleType;
typedef int CUlaunchAttributeID;
typedef CUlaunchAttributeID CUstreamAttrID;

// Callbacks.
typedef void (*CUhostFn)(void* user_data);
typedef void (*CUstreamCallback)(CUstream stream, CUresult status, void* user_data);
typedef size_t (*CUoccupancyB2DSize)(int block_size);

// 16-byte device identifier.
typedef struct CUuuid_st {
  char bytes[16];
} CUuuid;

// Inter-process handles, passed by value.
typedef struct CUipcMemHandle_st {
  char reserved[64];
} CUipcMemHandle;
typedef struct CUipcEventHandle_st {
  char reserved[64];
} CUipcEventHandle;

// Value of one launch or stream attribute: a 64-byte union in the driver.
// The layer sets no attributes, so only its size and alignment matter here.
typedef union CUlaunchAttributeValue_union {
  char pad[64];
  uint64_t align_;
} CUlaunchAttributeValue;
typedef CUlaunchAttributeValue CUstreamAttrValue;

typedef struct CUlaunchAttribute_st {
  CUlaunchAttributeID id;
  char pad[8 - sizeof(CUlaunchAttributeID)];
  CUlaunchAttributeValue value;
} CUlaunchAttribute;

// Extended launch configuration (cuLaunchKernelEx, cluster occupancy).
typedef struct CUlaunchConfig_st {
  unsigned int gridDimX;
  unsigned int gridDimY;
  unsigned int gridDimZ;
  unsigned int blockDimX;
  unsigned int blockDimY;
  unsigned int blockDimZ;
  unsigned int sharedMemBytes;
  CUstream hStream;
  CUlaunchAttribute* attrs;
  unsigned int numAttrs;
} CUlaunchConfig;

// Import of external memory (an opaque file descriptor on Linux).
typedef struct CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st {
  CUexternalMemoryHandleType type;
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciBufObject;
  } handle;
  unsigned long long size;
  unsigned int flags;
  unsigned int reserved[16];
} CUDA_EXTERNAL_MEMORY_HANDLE_DESC;

typedef struct CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st {
  unsigned long long offset;
  unsigned long long size;
  unsigned int flags;
  unsigned int reserved[16];
} CUDA_EXTERNAL_MEMORY_BUFFER_DESC;
}

static_assert(sizeof(CUlaunchAttribute) == 72);
static_assert(sizeof(CUlaunchConfig) == 56);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC) == 104);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC) == 88);

// Named values of the driver API that the layers and the simulated device
// use. Kept in a namespace so that they never meet the driver's own
// enumerators.
namespace gantry::driver::sys {
// Device attributes.
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;
// Event flags.
inline constexpr unsigned int CU_EVENT_DEFAULT = 0;
inline constexpr unsigned int CU_EVENT_BLOCKING_SYNC = 1;
inline constexpr unsigned int CU_EVENT_DISABLE_TIMING = 2;
// Stream flags.
inline constexpr unsigned int CU_STREAM_DEFAULT = 0;
inline constexpr unsigned int CU_STREAM_NON_BLOCKING = 1;
// Context flags.
inline constexpr unsigned int CU_CTX_SCHED_BLOCKING_SYNC = 4;
// External memory handle type of an opaque POSIX file descriptor.
inline constexpr CUexternalMemoryHandleType CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD = 1;
// Function attributes.
inline constexpr CUfunction_attribute CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0;
inline constexpr CUfunction_attribute CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES = 1;
inline constexpr CUfunction_attribute CU_FUNC_ATTRIBUTE_NUM_REGS = 4;
inline constexpr CUfunction_attribute CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8;
}  // namespace gantry::driver::sys
