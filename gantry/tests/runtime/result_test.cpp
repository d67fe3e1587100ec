// The CUDA runtime result layer and RuntimeError against NVIDIA's runtime,
// where installed (skipped otherwise). The machine needs no GPU: the
// runtime names its statuses and reports its version without one.
#include "gantry/src/runtime/result.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gantry/src/loader/loader.h"

namespace gantry {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : driver::sys::get_lib_name_candidates("cudart")) {
      if (void* h = dlopen(name.c_str(), RTLD_LAZY)) {
        dlclose(h);
        return;
      }
    }
    GTEST_SKIP() << "the CUDA runtime is not on the loader path";
  }
};

TEST_F(RuntimeTest, ErrorTextsComeFromTheRuntime) {
  const RuntimeError e(1);
  EXPECT_EQ(e.error_name(), "cudaErrorInvalidValue");
  EXPECT_EQ(e.error_string(), "invalid argument");
  EXPECT_EQ(e.debug(), "RuntimeError(cudaErrorInvalidValue, \"invalid argument\")");
  EXPECT_EQ(e.display(), e.debug());
  EXPECT_EQ(RuntimeError(2).error_name(), "cudaErrorMemoryAllocation");
}

TEST_F(RuntimeTest, ValuesAndErrorsOfThinOperations) {
  auto version = runtime::result::runtime_version();
  ASSERT_TRUE(version.ok()) << version.error().display();
  EXPECT_GE(version.value(), 12000);

  // No GPU (or no driver) here: the runtime reports a status, which
  // becomes the error value.
  auto count = runtime::result::device::get_count();
  if (count.ok()) GTEST_SKIP() << "a CUDA device is present";
  EXPECT_NE(count.error().status(), 0u);
  EXPECT_EQ(count.error().error_name().rfind("cudaError", 0), 0u) << count.error().display();
}

}  // namespace
}  // namespace gantry
