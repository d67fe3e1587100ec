#include "gantry/src/nvrtc/result.h"

#include "gantry/src/nvrtc/sys/mod.h"
#include "support/panic.h"

namespace gantry {

std::optional<std::string_view> NvrtcError::name_of(uint32_t result) {
  switch (result) {
    case 0: return "NVRTC_SUCCESS";
    case 1: return "NVRTC_ERROR_OUT_OF_MEMORY";
    case 2: return "NVRTC_ERROR_PROGRAM_CREATION_FAILURE";
    case 3: return "NVRTC_ERROR_INVALID_INPUT";
    case 4: return "NVRTC_ERROR_INVALID_PROGRAM";
    case 5: return "NVRTC_ERROR_INVALID_OPTION";
    case 6: return "NVRTC_ERROR_COMPILATION";
    case 7: return "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE";
    case 8: return "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION";
    case 9: return "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION";
    case 10: return "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID";
    case 11: return "NVRTC_ERROR_INTERNAL_ERROR";
    case 12: return "NVRTC_ERROR_TIME_FILE_WRITE_FAILED";
    default: return std::nullopt;
  }
}

std::string NvrtcError::debug() const {
  std::optional<std::string_view> name = name_of(result_);
  return "NvrtcError(" + (name ? std::string(*name) : std::to_string(result_)) + ")";
}

}  // namespace gantry

namespace gantry::nvrtc::result {
namespace {

// A NUL-terminated copy of `text`; an interior NUL byte is a panic.
std::string c_string(std::string_view text) {
  if (size_t pos = text.find('\0'); pos != std::string_view::npos) {
    zor::panic_unexpected_error("NulError(" + std::to_string(pos) + ", ..)");
  }
  return std::string(text);
}

}  // namespace

Result<void, NvrtcError> check(sys::nvrtcResult result) {
  if (result == sys::NVRTC_SUCCESS) return {};
  return Err(NvrtcError(static_cast<uint32_t>(result)));
}

Result<nvrtcProgram, NvrtcError> create_program(std::string_view src, std::string_view name) {
  const std::string c_src = c_string(src);
  const std::string c_name = c_string(name);
  nvrtcProgram prog = nullptr;
  if (auto r = check(sys::nvrtcCreateProgram(&prog, c_src.c_str(), c_name.c_str(), 0, nullptr, nullptr)); !r) {
    return Err(r.error());
  }
  return prog;
}

Result<void, NvrtcError> compile_program(nvrtcProgram prog, const std::vector<const char*>& options) {
  return check(sys::nvrtcCompileProgram(prog, static_cast<int>(options.size()), options.data()));
}

Result<void, NvrtcError> destroy_program(nvrtcProgram prog) { return check(sys::nvrtcDestroyProgram(&prog)); }

Result<std::vector<char>, NvrtcError> get_ptx(nvrtcProgram prog) {
  size_t size = 0;
  if (auto r = check(sys::nvrtcGetPTXSize(prog, &size)); !r) return Err(r.error());
  std::vector<char> ptx(size, '\0');
  if (auto r = check(sys::nvrtcGetPTX(prog, ptx.data())); !r) return Err(r.error());
  return ptx;
}

Result<std::vector<char>, NvrtcError> get_program_log(nvrtcProgram prog) {
  size_t size = 0;
  if (auto r = check(sys::nvrtcGetProgramLogSize(prog, &size)); !r) return Err(r.error());
  std::vector<char> log(size, '\0');
  if (auto r = check(sys::nvrtcGetProgramLog(prog, log.data())); !r) return Err(r.error());
  return log;
}

}  // namespace gantry::nvrtc::result
