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

#include "gantry/src/nvrtc/sys/types.h"
#include "gantry/src/result.h"

namespace gantry {

// One NVRTC result other than success. Copied freely, owns nothing.
class NvrtcError {
 public:
  NvrtcError() noexcept = default;  // only for Result<void, NvrtcError>
  explicit NvrtcError(uint32_t result) noexcept : result_(result) {}

  uint32_t result() const noexcept { return result_; }

  // NVIDIA's name of the result ("NVRTC_ERROR_COMPILATION"), or nullopt for
  // a value outside the library's list.
  static std::optional<std::string_view> name_of(uint32_t result);

  // "NvrtcError(NAME)"; a value outside the list is written as its number.
  std::string debug() const;
  std::string display() const { return debug(); }

  friend bool operator==(const NvrtcError&, const NvrtcError&) = default;

 private:
  uint32_t result_ = 11;  // NVRTC_ERROR_INTERNAL_ERROR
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
