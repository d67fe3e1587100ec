// The NVRTC result layer and NvrtcError.
//
// Each operation makes sure the NVRTC table is loaded, calls one entry point
// with the caller's arguments and returns success for NVRTC_SUCCESS or an
// NvrtcError holding the result code. Nothing here is metered.
// Thread-safety: as the library's (a program is used by one thread at a
// time); NvrtcError is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gantry/src/library_error.h"
#include "gantry/src/nvrtc/sys/types.h"
#include "support/result.h"

namespace gantry {

// One NVRTC result other than success (library_error.h). Debug and
// Display: "NvrtcError(NAME)" ("NvrtcError(NVRTC_ERROR_COMPILATION)"), a
// value outside the list written as its number.
class NvrtcError : public NamedStatusError<NvrtcError> {
 public:
  using NamedStatusError::NamedStatusError;
  uint32_t result() const noexcept { return code(); }

  static constexpr std::string_view kTypeName = "NvrtcError";
  static constexpr uint32_t kUnknownStatus = 11;  // NVRTC_ERROR_INTERNAL_ERROR
  static constexpr StatusName kStatusNames[] = {
      {0, "NVRTC_SUCCESS"},
      {1, "NVRTC_ERROR_OUT_OF_MEMORY"},
      {2, "NVRTC_ERROR_PROGRAM_CREATION_FAILURE"},
      {3, "NVRTC_ERROR_INVALID_INPUT"},
      {4, "NVRTC_ERROR_INVALID_PROGRAM"},
      {5, "NVRTC_ERROR_INVALID_OPTION"},
      {6, "NVRTC_ERROR_COMPILATION"},
      {7, "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE"},
      {8, "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION"},
      {9, "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION"},
      {10, "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID"},
      {11, "NVRTC_ERROR_INTERNAL_ERROR"},
      {12, "NVRTC_ERROR_TIME_FILE_WRITE_FAILED"},
  };
};

}  // namespace gantry

namespace gantry::nvrtc::result {

using sys::nvrtcProgram;

// Maps a raw NVRTC result to the result of a call without outputs.
Result<void, NvrtcError> check(sys::nvrtcResult result);

// A program of `src` named `name`, with no headers. A text with an interior
// NUL byte cannot be passed to the library and is a panic.
Result<nvrtcProgram, NvrtcError> create_program(std::string_view src, std::string_view name);
// Compiles with the given NUL-terminated option strings.
Result<void, NvrtcError> compile_program(nvrtcProgram prog, const std::vector<const char*>& options);
Result<void, NvrtcError> destroy_program(nvrtcProgram prog);
// The PTX (nvrtcGetPTXSize bytes, the library's trailing NUL included).
Result<std::vector<char>, NvrtcError> get_ptx(nvrtcProgram prog);
// The compiler's log (nvrtcGetProgramLogSize bytes, trailing NUL included).
Result<std::vector<char>, NvrtcError> get_program_log(nvrtcProgram prog);

}  // namespace gantry::nvrtc::result
