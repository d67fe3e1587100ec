/*
 * Checks Plugin::load first on files that must be refused and then on the fixture plug-in, whose
 * counters are written through the dynamic loader and read back through Plugin. Both routes reach
 * the same variables because the library is already mapped, so a mismatch means that a name, an
 * order or an address differs.
 */
#include "host/src/plugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>

#include "host/tests/test_support.h"

namespace zor::host {
namespace {

using testing_support::ScratchDir;

struct LoadErrorCase {
  std::string what;
  std::string path;
  std::string expected;  // a piece of the message
};

TEST(PluginLoad, RefusesWhatIsNotAPlugInWithAClearMessage) {
  ScratchDir dir;
  // A symbol lookup on a library handle also searches that library's dependencies, so the last row
  // is refused only if load tells the file's own symbols from those it merely links to.
  const LoadErrorCase cases[] = {
      {"missing file", "/nonexistent/libnothing.so", "No such file or directory"},
      {"not a shared object", dir.write("not_elf.so", "this is text\n"), "cannot load plug-in"},
      {"shared object without plug-in symbols", ZOR_FIXTURE_NOT_A_PLUGIN,
       "is not a zor plug-in: it does not define entry_point"},
      {"plug-in missing its last counter", ZOR_FIXTURE_MISSING_COUNTER,
       "is not a zor plug-in: it does not define __gantry_device_memory_used"},
      {"symbols only in a dependency", ZOR_FIXTURE_WRAPPER,
       "is not a zor plug-in: it does not define entry_point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Plugin::load(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.path), std::string::npos) << r.error();
  }
}

TEST(PluginLoad, LoaderRefusalCarriesTheLoaderText) {
  ScratchDir dir;
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  const std::string path = dir.write("garbage.so", "\x7f" "ELF garbage");
  auto r = Plugin::load(path);
  ASSERT_FALSE(r.ok());
  // dlerror's text names the file and says what is wrong with it.
  EXPECT_NE(r.error().find("cannot load plug-in " + path + ": " + path), std::string::npos) << r.error();
}

TEST(PluginCounters, ReadsSetsAndResetsThePlugInsOwnCopies) {
  auto r = Plugin::load(ZOR_FIXTURE_PLUGIN);
  ASSERT_TRUE(r.ok()) << r.error();
  Plugin plugin = std::move(r).value();
  CounterValues start = plugin.read_counters();
  EXPECT_EQ(start.fuel_remaining, 10000);  // the fixture's built-in budget
  EXPECT_EQ(start.runtime_signature, 0x0123456789ABCDEFull);

  // Write every counter through the plug-in's own symbols and read back.
  auto* lib = dlopen(ZOR_FIXTURE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only for a library that is already loaded. The dlclose below gives
  // back the reference taken here.
  ASSERT_NE(lib, nullptr);
  int64_t values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Counter i gets i + 1, so the comparison below also ties the order of kCounterNames to the
  // order of the members of CounterValues.
  for (int i = 0; i < 9; ++i) *static_cast<int64_t*>(dlsym(lib, abi::kCounterNames[i])) = values[i];
  dlclose(lib);
  CounterValues v = plugin.read_counters();
  EXPECT_EQ(v, (CounterValues{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Each reset may touch only its own group: positions 3 to 5 for memory, then 6 to 9 for the GPU,
  // while the fuel of -5 stays throughout.
  plugin.set_fuel_remaining(-5);
  plugin.reset_memory_counters();
  EXPECT_EQ(plugin.read_counters(), (CounterValues{-5, 2, 0, 0, 0, 6, 7, 8, 9}));
  plugin.reset_gpu_counters();
  EXPECT_EQ(plugin.read_counters(), (CounterValues{-5, 2, 0, 0, 0, 0, 0, 0, 0}));
  // The signature goes back to the value it had when the plug-in was loaded.
  plugin.reset_signature();
  EXPECT_EQ(plugin.read_counters(), (CounterValues{-5, 0x0123456789ABCDEFll, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace zor::host
