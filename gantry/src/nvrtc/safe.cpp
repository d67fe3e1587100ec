/*
 * Compiles GPU source text into PTX at run time and reads the source text back out of a Ptx.
 * compile_ptx creates a program and hands it to compile, which is responsible for it from then on.
 * There compile_and_fetch builds the option strings, runs the compiler and fetches either the PTX
 * or the log, and a guard then destroys the program. A rejected source comes back as a
 * CompileError, while a failed log fetch or destroy panics.
 */
#include "gantry/src/nvrtc/safe.h"

#include <cstdio>
#include <optional>

#include "support/debug_quoted.h"
#include "support/panic.h"
#include "support/utf8_lossy.h"

namespace gantry {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string debug_string(std::string_view text) {
  return zor::debug_quoted(text);
}

// The log text up to the library's terminating NUL byte.
std::string log_text(const std::vector<char>& log) {
  std::string_view view(log.data(), log.size());
  // Without a NUL, find returns npos and substr keeps the whole buffer.
  return std::string(view.substr(0, view.find('\0')));
}

}  // namespace

std::vector<std::string> CompileOptions::build() const {
  std::vector<std::string> out;
  // These tests ask whether the optional is set, not what it holds: ftz = false yields
  // "--ftz=false", an unset ftz yields nothing.
  if (ftz) out.push_back(std::string("--ftz=") + bool_text(*ftz));
  if (prec_sqrt) out.push_back(std::string("--prec-sqrt=") + bool_text(*prec_sqrt));
  if (prec_div) out.push_back(std::string("--prec-div=") + bool_text(*prec_div));
  if (fmad) out.push_back(std::string("--fmad=") + bool_text(*fmad));
  // Here unset and false are alike. The test is independent of `fmad`, so fmad = false with
  // forced_fmad = true yields "--fmad=false" and then "--fmad=true".
  if (forced_fmad.value_or(false)) out.push_back("--fmad=true");
  if (maxrregcount) out.push_back("--maxrregcount=" + std::to_string(*maxrregcount));
  for (const std::string& path : include_paths) out.push_back("--include-path=" + path);
  if (arch) out.push_back("--gpu-architecture=" + *arch);
  out.insert(out.end(), options.begin(), options.end());
  return out;
}

std::string CompileError::debug() const {
  struct Visitor {
    std::string operator()(const CreationError& e) const { return "CreationError(" + e.nvrtc.debug() + ")"; }
    std::string operator()(const Compile& e) const {
      std::string opts = "[";
      for (size_t i = 0; i < e.options.size(); ++i) {
        if (i != 0) opts += ", ";
        opts += debug_string(e.options[i]);
      }
      opts += "]";
      return "CompileError { nvrtc: " + e.nvrtc.debug() + ", options: " + opts + ", log: " + debug_string(e.log) +
             " }";
    }
    std::string operator()(const GetLogError& e) const { return "GetLogError(" + e.nvrtc.debug() + ")"; }
    std::string operator()(const GetPtxError& e) const { return "GetPtxError(" + e.nvrtc.debug() + ")"; }
    std::string operator()(const DestroyError& e) const { return "DestroyError(" + e.nvrtc.debug() + ")"; }
  };
  // std::visit needs an overload for each alternative, so one added to `kind` without a case in
  // Visitor does not compile.
  return std::visit(Visitor{}, kind);
}

namespace {

// Steps 1 to 5 of compile(): the options, the compilation, the log or the
// PTX. The program stays alive.
Result<Ptx, CompileError> compile_and_fetch(nvrtc::sys::nvrtcProgram prog, const CompileOptions& opts) {
  // c_options points into these strings, so they must stay alive and unchanged until
  // compile_program returns. Only after that may the failure path move them into the error.
  std::vector<std::string> strings = opts.build();
  std::vector<const char*> c_options;
  c_options.reserve(strings.size());
  for (const std::string& s : strings) {
    // compile() calls this function with its guard already in place, so the program is destroyed
    // when this panic unwinds.
    if (size_t pos = s.find('\0'); pos != std::string::npos) {
      zor::panic_unexpected_error("NulError(" + std::to_string(pos) + ", ..)");
    }
    c_options.push_back(s.c_str());
  }

  if (auto compiled = nvrtc::result::compile_program(prog, c_options); !compiled) {
    auto log = nvrtc::result::get_program_log(prog);
    if (!log) zor::panic_unexpected_error(CompileError{{CompileError::GetLogError{log.error()}}}.debug());
    return Err(CompileError{{CompileError::Compile{compiled.error(), std::move(strings), log_text(log.value())}}});
  }
  auto ptx = nvrtc::result::get_ptx(prog);
  if (!ptx) return Err(CompileError{{CompileError::GetPtxError{ptx.error()}}});
  // Copies the bytes from char to uint8_t and keeps the trailing NUL, where to_src later cuts the
  // text.
  std::vector<uint8_t> image(ptx.value().begin(), ptx.value().end());
  return Ptx::from_image(std::move(image));
}

}  // namespace

Result<Ptx, CompileError> compile(nvrtc::sys::nvrtcProgram prog, const CompileOptions& opts) {
  // Destroys the program on every way out, including a panic below.
  struct ProgramGuard {
    nvrtc::sys::nvrtcProgram prog;
    // Destructors are noexcept by default, and a panic leaving this one would then terminate the
    // process instead of unwinding to the caller.
    ~ProgramGuard() noexcept(false) {
      if (auto r = nvrtc::result::destroy_program(prog); !r) {
        zor::panic_unexpected_error_in_cleanup(CompileError{{CompileError::DestroyError{r.error()}}}.debug());
      }
    }
  };
  // The outcome is a local until the program is gone: a failed destroy
  // then unwinds past it, and it is released. (Past a function's return
  // value it would not be: clang-14 does not destroy a constructed return
  // value when a later local's destructor throws.)
  std::optional<Result<Ptx, CompileError>> outcome;
  {
    ProgramGuard guard{prog};
    outcome.emplace(compile_and_fetch(prog, opts));
  }
  // Reached only after the destroy succeeded. `outcome` holds a value here, because a panic in
  // compile_and_fetch would have left the function.
  return std::move(*outcome);
}

Result<Ptx, CompileError> compile_ptx(std::string_view src, const CompileOptions& opts) {
  auto prog = nvrtc::result::create_program(src, "");
  if (!prog) return Err(CompileError{{CompileError::CreationError{prog.error()}}});
  // compile() destroys the program on success and on failure, so a destroy here would be a second
  // one on the same handle.
  return compile(prog.value(), opts);
}

std::string to_src(const Ptx& ptx) {
  switch (ptx.kind()) {
    case Ptx::Kind::kImage: {
      const std::vector<uint8_t>& image = ptx.image();
      std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
      // Cutting comes before the UTF-8 test, so bytes after the first NUL are neither checked nor
      // returned: a, b, NUL, 0xFF gives "ab".
      bytes = bytes.substr(0, bytes.find('\0'));
      if (!zor::is_utf8(bytes)) zor::panic("Unable to convert bytes to str.");
      return std::string(bytes);
    }
    case Ptx::Kind::kText:
      // Unlike an image or a file, the text is returned without a UTF-8 test.
      return ptx.text();
    case Ptx::Kind::kFile: {
      std::string text;
      bool ok = false;
      if (std::FILE* f = std::fopen(ptx.text().c_str(), "rb")) {
        char buf[8192];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
        // has to be asked before fclose.
        ok = std::ferror(f) == 0;  // a directory, for one, fails here
        std::fclose(f);
      }
      // `ok` is still false when fopen failed, so a file that did not open and one that failed
      // while being read end in the same panic.
      if (!ok || !zor::is_utf8(text)) zor::panic("Unable to read ptx from file.");
      return text;
    }
  }
  // Each case above returns or panics, so only a kind outside the three gets here.
  zor::panic(std::string(zor::kMissingValue));
}

}  // namespace gantry
