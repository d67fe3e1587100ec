// Choosing the device: the loader path each device needs, and the kernel
// module a run loads.
#include "host/src/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zor::host {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree with a real lib/simdevice folder and a symlink to it, so
// path comparisons run against folders that exist.
class DeviceTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the string's own buffer, so root_ may be taken from pattern
  // only after the call. The folder has to exist before the link to it is made.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "zor_device_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    sim_ = root_ + "/lib/simdevice";
    fs::create_directories(sim_);
    link_ = root_ + "/simlink";
    fs::create_directory_symlink(sim_, link_);
  }
  // remove_all deletes simlink as a link and does not follow it.
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the file is on disk when the next
  // line runs. The parent folder must already exist.
  void touch(const std::string& path) { std::ofstream(path) << "x"; }

  std::string root_, sim_, link_;
};

TEST(DeviceName, SimAndCudaOnly) {
  EXPECT_EQ(parse_device("sim").value(), Device::kSim);
  EXPECT_EQ(parse_device("cuda").value(), Device::kCuda);
  // Matching is exact: empty text, another case, an unknown name and a trailing space are all
  // refused.
  for (const char* bad : {"", "SIM", "gpu", "cuda "}) {
    SCOPED_TRACE(bad);
    auto r = parse_device(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(std::string("invalid value \"") + bad + "\" for --device"), std::string::npos);
  }
}

TEST_F(DeviceTest, TheSimulatedDeviceMustComeFirstAndTheDriverNeverSeesIt) {
  const std::string S = sim_;
  struct Case {
    Device device;
    const char* current;  // null: unset
    // nullopt means the current path already suits the device; an empty string means the path must
    // change and nothing is left in it.
    std::optional<std::string> wanted;
  } cases[] = {
      {Device::kSim, nullptr, S},
      {Device::kSim, "", S},
      {Device::kSim, "/opt/a", S + ":/opt/a"},
      {Device::kSim, "/opt/a:@S", S + ":/opt/a:" + S},
      {Device::kSim, "@S", std::nullopt},
      {Device::kSim, "@S/", std::nullopt},
      {Device::kSim, "@S/../simdevice:/opt/a", std::nullopt},
      {Device::kSim, "@L", std::nullopt},  // a link to it is the same folder
      {Device::kCuda, nullptr, std::nullopt},
      {Device::kCuda, "/opt/a", std::nullopt},
      {Device::kCuda, "::/opt/a", std::nullopt},  // empty entries are kept as they are
      {Device::kCuda, "@S", ""},
      {Device::kCuda, "@S:@S", ""},
      {Device::kCuda, "/opt/a:@S:/opt/b", "/opt/a:/opt/b"},
      {Device::kCuda, "@L:/opt/a", "/opt/a"},
  };
  for (const auto& c : cases) {
    std::string current = c.current ? c.current : "";
    // @S and @L stand for paths known only at run time. With @S as /t/lib/simdevice, "/opt/a:@S"
    // becomes "/opt/a:/t/lib/simdevice". The loop ends only because the inserted paths do not
    // contain the marks.
    for (auto [mark, value] : {std::pair("@S", sim_), std::pair("@L", link_)}) {
      for (size_t at; (at = current.find(mark)) != std::string::npos;) current.replace(at, 2, value);
    }
    SCOPED_TRACE(std::string(device_name(c.device)) + " with " + (c.current ? "\"" + current + "\"" : "unset"));
    // An unset variable is passed as null, which keeps it a separate case from an empty one.
    EXPECT_EQ(loader_path_for(c.device, c.current ? current.c_str() : nullptr, sim_), c.wanted);
  }
}

TEST_F(DeviceTest, AModuleBesideThePlugInIsPreferredToTheDefault) {
  const std::string plugin = root_ + "/libp.so";
  // This file is never created, so the expectations that return it also show that the default is
  // not required to exist.
  const std::string fallback = root_ + "/lib/kernels/vector_search.so";
  touch(plugin);
  // No module of its own yet: the default, in the device's form.
  EXPECT_EQ(choose_module_path(Device::kSim, plugin, std::nullopt, fallback), fallback);
  EXPECT_EQ(choose_module_path(Device::kCuda, plugin, std::nullopt, fallback), root_ + "/lib/kernels/vector_search.ptx");
  // The files appear step by step, and each expectation depends on those made so far. This .so
  // serves only the simulated device; CUDA keeps the default until the .ptx exists.
  touch(root_ + "/libp.kernels.so");
  EXPECT_EQ(choose_module_path(Device::kSim, plugin, std::nullopt, fallback), root_ + "/libp.kernels.so");
  EXPECT_EQ(choose_module_path(Device::kCuda, plugin, std::nullopt, fallback), root_ + "/lib/kernels/vector_search.ptx");
  touch(root_ + "/libp.kernels.ptx");
  EXPECT_EQ(choose_module_path(Device::kCuda, plugin, std::nullopt, fallback), root_ + "/libp.kernels.ptx");
  // --module wins; a plug-in path without .so keeps its whole name.
  EXPECT_EQ(choose_module_path(Device::kSim, plugin, std::string("/m.so"), fallback), "/m.so");
  touch(root_ + "/plain.kernels.so");
  EXPECT_EQ(choose_module_path(Device::kSim, root_ + "/plain", std::nullopt, fallback), root_ + "/plain.kernels.so");
  EXPECT_EQ(choose_module_path(Device::kSim, "", std::nullopt, fallback), fallback);
}

}  // namespace
}  // namespace zor::host
