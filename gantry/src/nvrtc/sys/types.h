// Types of the NVRTC C API, declared by this project in ABI-identical form:
// the result enumeration as int, the program as a pointer to an incomplete
// struct. Kept in this namespace so they never collide with NVIDIA's.
#pragma once

#include <cstddef>

namespace gantry::nvrtc::sys {

typedef int nvrtcResult;  // 0 is NVRTC_SUCCESS
typedef struct _nvrtcProgram* nvrtcProgram;

inline constexpr nvrtcResult NVRTC_SUCCESS = 0;

}  // namespace gantry::nvrtc::sys
