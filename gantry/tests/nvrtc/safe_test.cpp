// Compile options, compilation with NVIDIA's NVRTC (skipped where it is not
// installed), the text of a Ptx, and the error values' text forms.
#include "gantry/src/nvrtc/safe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gantry/tests/helpers.h"
#include "support/panic.h"

namespace gantry {
namespace {

using Strings = std::vector<std::string>;

using testing::panic_message;

// Whole vectors are compared, so a missing, extra or reordered flag fails, whatever order the
// fields were set in.
TEST(CompileOptions, EachPresentOptionInTheFixedOrder) {
  struct Case {
    const char* what;
    CompileOptions opts;
    Strings expected;
  };
  CompileOptions all;
  // Free-form options are passed through unchanged, after all the generated flags.
  all.options = {"-lineinfo", "--std=c++17"};
  all.arch = "compute_80";
  // The space checks that a path stays one argument, with no quoting or splitting.
  all.include_paths = {"/a", "/b c"};
  all.maxrregcount = 128;
  // Independent of fmad below: with both set, the result holds "--fmad=false" and then
  // "--fmad=true".
  all.forced_fmad = true;
  all.fmad = false;
  all.prec_div = true;
  all.prec_sqrt = false;
  all.ftz = true;
  CompileOptions reg;
  reg.maxrregcount = 64;
  // False here produces no flag at all, whereas fmad set to false produces "--fmad=false".
  reg.forced_fmad = false;
  CompileOptions paths;
  paths.arch = "sm_90";
  paths.include_paths = {"/x", "/y"};
  const std::vector<Case> cases = {
      {"none", CompileOptions{}, {}},
      {"register limit only; forced fmad false adds nothing", reg, {"--maxrregcount=64"}},
      {"include paths before the architecture", paths,
       {"--include-path=/x", "--include-path=/y", "--gpu-architecture=sm_90"}},
      {"all of them", all,
       {"--ftz=true", "--prec-sqrt=false", "--prec-div=true", "--fmad=false", "--fmad=true",
        "--maxrregcount=128", "--include-path=/a", "--include-path=/b c", "--gpu-architecture=compute_80",
        "-lineinfo", "--std=c++17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.opts.build(), c.expected);
  }
}

TEST(NvrtcError, TextForms) {
  struct Case {
    uint32_t result;
    const char* text;
  };
  // 77 has no name, so its text falls back to the bare number.
  for (Case c : {Case{1, "NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY)"}, Case{6, "NvrtcError(NVRTC_ERROR_COMPILATION)"},
                 Case{12, "NvrtcError(NVRTC_ERROR_TIME_FILE_WRITE_FAILED)"}, Case{77, "NvrtcError(77)"}}) {
    EXPECT_EQ(NvrtcError(c.result).debug(), c.text);
    EXPECT_EQ(NvrtcError(c.result).display(), c.text);
  }
  EXPECT_EQ(NvrtcError::name_of(0), "NVRTC_SUCCESS");
}

TEST(CompileError, DisplayNamesTheResultTheOptionsAndTheLog) {
  // The log contains quotes and a newline to show that display escapes them, keeping the text on
  // one line.
  CompileError e{{CompileError::Compile{NvrtcError(6), {"--fmad=false", "-x"}, "line 1: \"oops\"\n"}}};
  EXPECT_EQ(e.display(),
            "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [\"--fmad=false\", \"-x\"], "
            "log: \"line 1: \\\"oops\\\"\\n\" }");
  // This alternative prints only its own name and error, without the "CompileError { ... }"
  // wrapping of a failed compilation.
  EXPECT_EQ((CompileError{{CompileError::GetPtxError{NvrtcError(4)}}}.display()),
            "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
}

TEST(ToSrc, ImagesTextsAndFiles) {
  // The array is 17 bytes: 8 of text, a NUL, 7 more and the literal's own NUL. Only the 8 before
  // the first NUL may come back.
  const char bytes[] = "ptx text\0ignored";
  EXPECT_EQ(to_src(Ptx::from_image(std::vector<uint8_t>(bytes, bytes + sizeof bytes))), "ptx text");
  // No NUL at all: the whole image, never a read past its end.
  EXPECT_EQ(to_src(Ptx::from_image({'a', 'b'})), "ab");
  EXPECT_EQ(to_src(Ptx::from_src("kernel src")), "kernel src");

  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/zor_ptx_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string contents = "line one\nline two\n";
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  EXPECT_EQ(to_src(Ptx::from_file(path)), contents);
  unlink(path);
}

TEST(ToSrc, BadInputPanics) {
  // The byte 0xff never occurs in UTF-8, and the image is NUL terminated, so the panic is about
  // the content alone.
  EXPECT_EQ(panic_message([] { (void)to_src(Ptx::from_image({0xff, 0xfe, 0})); }), "Unable to convert bytes to str.");
  EXPECT_EQ(panic_message([] { (void)to_src(Ptx::from_file("/nonexistent/zor.ptx")); }),
            "Unable to read ptx from file.");
  // A directory exists but cannot be read as a file, which differs from the missing path above.
  EXPECT_EQ(panic_message([] { (void)to_src(Ptx::from_file("/tmp")); }), "Unable to read ptx from file.");
}

// Skipping in SetUp keeps the test body from running. The tests above use plain TEST because they
// need no NVRTC.
class NvrtcCompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::library_on_loader_path("nvrtc")) GTEST_SKIP() << "NVRTC is not on the loader path";
  }
};

TEST_F(NvrtcCompileTest, CompilesAKernelToPtx) {
  CompileOptions opts;
  opts.fmad = false;
  opts.arch = "compute_80";
  // Without extern "C" the kernel's name would be mangled and the search for ".entry zor_scale"
  // below would fail.
  auto ptx = compile_ptx("extern \"C\" __global__ void zor_scale(float* x) { x[threadIdx.x] *= 2.0f; }", opts);
  ASSERT_TRUE(ptx.ok()) << ptx.error().display();
  ASSERT_EQ(ptx.value().kind(), Ptx::Kind::kImage);
  EXPECT_EQ(ptx.value().image().back(), 0) << "the image is NUL terminated";
  const std::string text = to_src(ptx.value());
  EXPECT_NE(text.find(".entry zor_scale"), std::string::npos) << text;
  // The virtual architecture compute_80 appears in PTX as the target sm_80.
  EXPECT_NE(text.find(".target sm_80"), std::string::npos) << text;
}

TEST_F(NvrtcCompileTest, AFailedCompilationCarriesTheLogAndTheOptions) {
  CompileOptions opts;
  opts.ftz = true;
  auto ptx = compile_ptx("__global__ void broken( { }", opts);
  ASSERT_FALSE(ptx.ok());
  // get_if gives null when the error is of another kind, so the pointer is asserted before use.
  const auto* e = std::get_if<CompileError::Compile>(&ptx.error().kind);
  ASSERT_NE(e, nullptr) << ptx.error().display();
  EXPECT_EQ(e->nvrtc.result(), 6u);
  // The error carries the built flag strings, not the CompileOptions they came from.
  EXPECT_EQ(e->options, Strings{"--ftz=true"});
  EXPECT_NE(e->log.find("error"), std::string::npos) << e->log;
}

// The source is valid, so the option alone causes the failure, and the result is 5 instead of the
// 6 of a broken source.
TEST_F(NvrtcCompileTest, AnUnknownOptionIsACompileErrorNamingIt) {
  CompileOptions opts;
  opts.options = {"--zor-no-such-option"};
  auto ptx = compile_ptx("__global__ void k() {}", opts);
  ASSERT_FALSE(ptx.ok());
  const auto* e = std::get_if<CompileError::Compile>(&ptx.error().kind);
  ASSERT_NE(e, nullptr) << ptx.error().display();
  EXPECT_EQ(e->nvrtc.result(), 5u);  // NVRTC_ERROR_INVALID_OPTION
  EXPECT_EQ(e->options, Strings{"--zor-no-such-option"});
}

TEST_F(NvrtcCompileTest, AnOptionWithANulBytePanicsBeforeCompiling) {
  CompileOptions opts;
  // The explicit length keeps all five bytes; without it the string would end at the NUL. That NUL
  // sits at index 3, the number reported in NulError(3, ..).
  opts.options = {std::string("--a\0b", 5)};
  EXPECT_EQ(panic_message([&] { (void)compile_ptx("__global__ void k() {}", opts); }),
            std::string(zor::kUnexpectedErrorResult) + ": NulError(3, ..)");
}

}  // namespace
}  // namespace gantry
