// The allocator entry points the host process provides to plug-ins.
//
// host_alloc, host_realloc, host_dealloc and host_alloc_error (declared in
// plugin/include/zor/abi.h) are defined here with default visibility; an
// executable that loads plug-ins must export exactly these four names
// (zor_host_export_allocator() in host/CMakeLists.txt does it). They sit on
// the C library's allocator: alignments up to 16 use malloc/realloc,
// larger ones aligned_alloc, so blocks from either side can be freed with
// free(). All four are thread-safe.
#pragma once

#include "plugin/include/zor/abi.h"
