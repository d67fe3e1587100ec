// Run-time compilation of GPU source text into PTX, and the text of a Ptx.
//
// CompileOptions lists the compiler options a caller may set; each option
// that is present becomes one option string, always in the order of the
// fields below, with `options` appended unchanged at the end. compile()
// compiles a program with them and always destroys the program at the end.
// Thread-safety: a program belongs to one caller; the functions keep no
// state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/nvrtc/result.h"
#include "gantry/src/nvrtc/sys/types.h"
#include "support/result.h"

namespace gantry {

struct CompileOptions {
  std::optional<bool> ftz;                // "--ftz=true|false"
  std::optional<bool> prec_sqrt;          // "--prec-sqrt=true|false"
  std::optional<bool> prec_div;           // "--prec-div=true|false"
  std::optional<bool> fmad;               // "--fmad=true|false"
  std::optional<bool> forced_fmad;        // "--fmad=true" only when true
  std::optional<uint64_t> maxrregcount;   // "--maxrregcount=N"
  std::vector<std::string> include_paths; // "--include-path=P" each, in order
  std::optional<std::string> arch;        // "--gpu-architecture=A"
  std::vector<std::string> options;       // appended unchanged, in order

  // The option strings, in the fixed order above.
  std::vector<std::string> build() const;
};

// Why a compilation produced no PTX.
struct CompileError {
  // The program could not be created.
  struct CreationError {
    NvrtcError nvrtc;
  };
  // The compiler rejected the source; `log` is its log text.
  struct Compile {
    NvrtcError nvrtc;
    std::vector<std::string> options;
    std::string log;
  };
  struct GetLogError {
    NvrtcError nvrtc;
  };
  struct GetPtxError {
    NvrtcError nvrtc;
  };
  struct DestroyError {
    NvrtcError nvrtc;
  };

  std::variant<CreationError, Compile, GetLogError, GetPtxError, DestroyError> kind;

  // E.g. `CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION),
  // options: ["--fmad=false"], log: "..." }` or `GetPtxError(NvrtcError(..))`.
  // Display is the same text.
  std::string debug() const;
  std::string display() const { return debug(); }
};

// Compiles `prog` with `opts` and returns its PTX as an image (NUL
// terminated). The program is destroyed at the end in every case. A failure
// to fetch the log after a failed compilation, or to destroy the program,
// is a panic with the standard message for an unexpected error result and
// the GetLogError or DestroyError debug form, as is an option string
// containing a NUL byte (with "NulError(<position>, ..)"). A failed destroy
// while another panic unwinds aborts the process.
Result<Ptx, CompileError> compile(nvrtc::sys::nvrtcProgram prog, const CompileOptions& opts);

// Creates a program of `src` (CreationError on failure) and compiles it.
Result<Ptx, CompileError> compile_ptx(std::string_view src, const CompileOptions& opts = {});

// The source text of `ptx`: an image up to its first NUL byte (the whole
// image when it holds none), a text copied, a file read whole. An image
// that is not UTF-8 panics with "Unable to convert bytes to str."; a file
// that cannot be read, or whose bytes are not UTF-8, with "Unable to read
// ptx from file.".
std::string to_src(const Ptx& ptx);

}  // namespace gantry
