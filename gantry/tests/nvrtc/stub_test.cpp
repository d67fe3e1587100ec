// Compilation against the stand-in NVRTC library (gantry/tests/stubs/stub_nvrtc.cpp),
// which is first on the loader path: the program is destroyed on every way
// out, and a failed destroy is a panic, or an abort while another panic
// unwinds.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "gantry/tests/stubs/stub_controls.h"
#include "gantry/src/nvrtc/safe.h"
#include "gantry/src/nvrtc/sys/mod.h"
#include "gantry/tests/helpers.h"
#include "support/panic.h"

namespace gantry {
namespace {

const testing::StubControls& stub() {
  static const testing::StubControls s(nvrtc::sys::culib().handle, "NVRTC");
  return s;
}

class NvrtcStubTest : public ::testing::Test {
 protected:
  void SetUp() override { stub().reset(); }
};

constexpr int kInvalidProgram = 4;

TEST_F(NvrtcStubTest, ACompiledProgramGivesItsPtxAndIsDestroyedOnce) {
  auto ptx = compile_ptx("__global__ void k() {}");
  ASSERT_TRUE(ptx.ok()) << ptx.error().display();
  EXPECT_EQ(to_src(ptx.value()), "stub");
  EXPECT_EQ(stub().names(), (std::vector<std::string>{"nvrtcCreateProgram", "nvrtcCompileProgram", "nvrtcGetPTXSize",
                                                      "nvrtcGetPTX", "nvrtcDestroyProgram"}));
}

TEST_F(NvrtcStubTest, AFailedCompilationStillDestroysTheProgram) {
  stub().set_status("nvrtcCompileProgram", 6);
  auto ptx = compile_ptx("__global__ void k() {}");
  ASSERT_FALSE(ptx.ok());
  const auto* e = std::get_if<CompileError::Compile>(&ptx.error().kind);
  ASSERT_NE(e, nullptr) << ptx.error().display();
  EXPECT_EQ(e->log, "stub");
  EXPECT_EQ(stub().calls("nvrtcDestroyProgram"), 1);
}

TEST_F(NvrtcStubTest, AFailedDestroyIsAPanic) {
  stub().set_status("nvrtcDestroyProgram", kInvalidProgram);
  EXPECT_EQ(testing::panic_message([] { (void)compile_ptx("__global__ void k() {}"); }), std::string(zor::kUnexpectedErrorResult) + ": DestroyError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(stub().calls("nvrtcDestroyProgram"), 1);
}

// An option with a NUL byte panics before compiling; the program's release
// then fails while that panic unwinds, which ends the process.
TEST_F(NvrtcStubTest, AFailedDestroyWhileAnotherPanicUnwindsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CompileOptions opts;
  opts.options = {std::string("--a\0b", 5)};
  EXPECT_EXIT(
      {
        stub().set_status("nvrtcDestroyProgram", kInvalidProgram);
        try {
          (void)compile_ptx("__global__ void k() {}", opts);
        } catch (...) {
        }
      },
      ::testing::KilledBySignal(SIGABRT), "NulError\\(3, \\.\\.\\).*DestroyError\\(NvrtcError\\(NVRTC_ERROR_INVALID_PROGRAM\\)\\)");
}

}  // namespace
}  // namespace gantry
