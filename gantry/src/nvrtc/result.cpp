/*
 * Wraps the raw NVRTC calls so that each status comes back as a Result. Both getters ask for the
 * size, allocate that many bytes and let the library fill them, stopping at the first call that
 * fails. A handle from create_program stays alive until the caller passes it to destroy_program.
 */
#include "gantry/src/nvrtc/result.h"

#include "gantry/src/nvrtc/sys/mod.h"
#include "support/panic.h"

namespace gantry::nvrtc::result {
namespace {

// A NUL-terminated copy of `text`; an interior NUL byte is a panic.
std::string c_string(std::string_view text) {
  // The library reads up to the first NUL and would silently lose the rest. For the bytes a, b,
  // NUL, c the position reported is 2.
  if (size_t pos = text.find('\0'); pos != std::string_view::npos) {
    zor::panic_unexpected_error("NulError(" + std::to_string(pos) + ", ..)");
  }
  return std::string(text);
}

}  // namespace

Result<void, NvrtcError> check(sys::nvrtcResult result) { return check_status<NvrtcError>(result); }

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
  // `options` holds bare pointers, so the caller must keep the strings alive during the call.
  return check(sys::nvrtcCompileProgram(prog, static_cast<int>(options.size()), options.data()));
}

// `&prog` is the address of this function's own copy: the caller's handle keeps its old value and
// must not be used after a success.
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
