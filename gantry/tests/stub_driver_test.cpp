// With only the toolkit's driver stub on the loader path, creating a
// context fails with the stub's status, and the error's text falls back
// since the stub gives no descriptions either.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kStub = "/usr/local/cuda/lib64/stubs/libcuda.so";

TEST(StubDriver, ContextCreationFailsWithTheStubStatus) {
  if (!std::filesystem::exists(kStub)) GTEST_SKIP() << "no driver stub at " << kStub;
  char dir_template[] = "/tmp/zor-stub-driver-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string link = std::string(dir) + "/libcuda.so";
  std::filesystem::create_symlink(kStub, link);

  const std::string command =
      "env LD_LIBRARY_PATH=" + std::string(dir) + " " + ZOR_STUB_PROBE + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "probe said: " << out;
  EXPECT_EQ(out,
            "34 DriverError(CUDA_ERROR_STUB_LIBRARY, \"<Failure when calling "
            "cuGetErrorString()>\")\n");
}

}  // namespace
