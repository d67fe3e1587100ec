// A stand-in NVRTC library for the compile tests (a recording stand-in,
// recording_stub.h). nvrtcCreateProgram hands out a
// fixed non-null program; every size query answers 5 and every query of
// contents (the PTX, the log, ...) writes the 5 bytes "stub" and its NUL.
#include <cstring>

#include "gantry/tests/stubs/recording_stub.h"
#include "gantry/src/nvrtc/sys/types.h"

using namespace gantry::nvrtc::sys;

struct Outputs : gantry::testing::stub::NoOutputs {
  using NoOutputs::fill;
  static void fill(nvrtcProgram* prog, const char*, const char*, int, const char* const*, const char* const*) {
    *prog = reinterpret_cast<nvrtcProgram>(0x4000);
  }
  static void fill(nvrtcProgram, size_t* size) { *size = 5; }
  static void fill(nvrtcProgram, char* out) { std::memcpy(out, "stub", 5); }
};

void gantry::testing::stub::reset_library() {}

#define ZOR_STUB_TABLE "gantry/src/nvrtc/sys/nvrtc.def"
#define ZOR_NVRTC(ret, name, params, args) ZOR_STUB_ENTRY(ret, name, params, args)
#include "gantry/tests/stubs/recording_stub.inc"
#undef ZOR_NVRTC
