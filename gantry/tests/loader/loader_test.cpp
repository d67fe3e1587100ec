// Library loading: candidate names, the not-found and missing-symbol
// panics, the load-once slot, and (in child processes with a prepared
// loader path) the order in which the driver's candidates are tried.
#include "gantry/src/loader/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gantry/src/driver/sys/mod.h"
#include "gantry/tests/helpers.h"
#include "support/panic.h"

namespace gantry::driver::sys {
namespace {

namespace fs = std::filesystem;

using testing::panic_message;

// Covers how a shared library is found and bound: candidate names are built from a base name and
// tried in order, the entry points are resolved into a table, and a slot keeps that table for the
// process. The first tests call these steps directly and catch panics as messages. The order tests
// start a child process each, because the dynamic loader reads LD_LIBRARY_PATH at process start
// and the driver table is loaded once per process. Each such test fills its own temporary
// directory and reads the child's key=value lines through Probe.
TEST(CandidateNames, DriverNamesInOrder) {
  const std::vector<std::string> expected = {
      "libcuda.so",          "libcuda64.so",      "libcuda64_12.so",    "libcuda64_126.so", "libcuda64_126_0.so",
      "libcuda64_120_6.so",  "libcuda64_10.so",   "libcuda64_120_0.so", "libcuda64_9.so",   "libcuda.so.12",
      "libcuda.so.11",       "libcuda.so.10",     "libcuda.so.1",
  };
  EXPECT_EQ(get_lib_name_candidates("cuda"), expected);
}

TEST(CandidateNames, SamePatternsForEveryBaseName) {
  for (const char* base : {"nvcuda", "cublasLt", "nvrtc"}) {
    SCOPED_TRACE(base);
    const std::string b = base;
    const std::vector<std::string> names = get_lib_name_candidates(base);
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names[0], "lib" + b + ".so");
    EXPECT_EQ(names[4], "lib" + b + "64_126_0.so");
    EXPECT_EQ(names[12], "lib" + b + ".so.1");
  }
}

TEST(NoLibFound, MessageListsEveryNameQuoted) {
  const std::string msg = panic_message([] { panic_no_lib_found("cuda", {"libcuda.so", "libcuda64.so"}); });
  EXPECT_EQ(msg,
            "Unable to dynamically load the \"cuda\" shared library - searched for library names: "
            "[\"libcuda.so\", \"libcuda64.so\"]. Ensure that `LD_LIBRARY_PATH` has the correct path to the "
            "installed library. If the shared library is present on the system under a different name than one "
            "of those listed above, please open a GitHub issue.");
}

TEST(NoLibFound, OpenLibraryTriesEveryBaseNameAndNamesTheFirst) {
  // Neither base name exists, so the search runs through all names of the first and then all of
  // the second. The message names only the first base but lists the candidates of both, joined
  // without a break, as the third check shows.
  const std::string msg = panic_message([] { (void)open_library({"zor_absent_a", "zor_absent_b"}); });
  EXPECT_NE(msg.find("load the \"zor_absent_a\" shared library"), std::string::npos) << msg;
  EXPECT_NE(msg.find("[\"libzor_absent_a.so\", \"libzor_absent_a64.so\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"libzor_absent_a.so.1\", \"libzor_absent_b.so\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"libzor_absent_b.so.1\"]. Ensure"), std::string::npos) << msg;
}

TEST(ResolveSymbol, MissingSymbolPanicsWithTheLoadersDescription) {
  // A null name gives a handle to the running program itself, so the test needs no library file.
  void* self = dlopen(nullptr, RTLD_LAZY);
  const std::string msg = panic_message([self] { (void)resolve_symbol(self, "zor_no_such_entry_point"); });
  // rfind with position 0 tests for a prefix. What follows is the dynamic loader's own wording,
  // which differs between systems, so the test only looks for the symbol's name in it.
  EXPECT_EQ(msg.rfind("Expected symbol in library: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("zor_no_such_entry_point"), std::string::npos) << msg;
}

TEST(FromLibrary, AnyMissingEntryPointPanicsEvenIfNeverCalled) {
  // This stub lacks cuMemAlloc_v2 but still opens. The panic therefore comes from from_library,
  // which resolves the entry points up front rather than at first use.
  void* h = dlopen(ZOR_STUB_DRIVER_MISSING, RTLD_LAZY);
  ASSERT_NE(h, nullptr) << dlerror();
  const std::string msg = panic_message([h] { (void)from_library(h); });
  EXPECT_EQ(msg.rfind("Expected symbol in library: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("cuMemAlloc_v2"), std::string::npos) << msg;
}

TEST(FromLibrary, CompleteLibraryFillsEverySlot) {
  void* h = dlopen(ZOR_STUB_DRIVER, RTLD_LAZY);
  ASSERT_NE(h, nullptr) << dlerror();
  Lib lib = from_library(h);
  EXPECT_EQ(lib.handle, h);
// The definition list expands this macro once per entry point, comparing each slot with what dlsym
// finds under the same name. A new entry in the list is checked without a change here.
#define ZOR_CU(ret, name, params, args) EXPECT_EQ(reinterpret_cast<void*>(lib.name), dlsym(h, #name)) << #name;
#include "driver_abi/driver.def"
#undef ZOR_CU
  EXPECT_EQ(lib.cuInit(0), 801);  // the stub's answer, through the slot
}

// A minimal table for the slot tests; the id tells which load produced it.
struct FakeLib {
  int id;
};

TEST(LibSlot, ConcurrentFirstUseLoadsOnce) {
  // Static, as every real slot is: the table it loads stays for the process.
  static LibSlot<FakeLib> slot;
  std::atomic<int> loads{0};
  auto load = [&] {
    loads.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
    return FakeLib{42};
  };
  std::atomic<int> ready{0};
  std::vector<const FakeLib*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // A spinning barrier: no thread goes on until all eight have arrived, so their first calls
      // to get fall within the 20 ms that the load takes.
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      seen[i] = &slot.get(load);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const FakeLib* p : seen) {
    // The same address, not just equal content: callers keep references to the table, so there
    // must be only one.
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(p->id, 42);
  }
}

TEST(LibSlot, PanicDuringLoadLeavesTheSlotNotLoaded) {
  static LibSlot<FakeLib> slot;
  int attempts = 0;
  auto load = [&] {
    // Only the first attempt panics. The second returns id 2, and the third get finds the slot
    // loaded and does not call load, so attempts stays at 2.
    if (++attempts == 1) zor::panic("first load fails");
    return FakeLib{attempts};
  };
  EXPECT_EQ(panic_message([&] { (void)slot.get(load); }), "first load fails");
  EXPECT_FALSE(slot.loaded());
  EXPECT_EQ(slot.get(load).id, 2);
  EXPECT_TRUE(slot.loaded());
  EXPECT_EQ(slot.get(load).id, 2);
  EXPECT_EQ(attempts, 2);
}

// ---- Candidate order, in child processes with a prepared loader path.

struct Probe {
  // Stays -1 unless the child exits normally, so a child killed by a signal cannot pass for an
  // exit code.
  int exit_code = -1;
  std::string out;
  std::string err;
  // Returns the text after the first "key=" at the start of a line; for "opens=1" and the key
  // "opens" that is "1". A missing key gives a visible marker, so a failed comparison says which
  // line the probe did not print.
  std::string field(const std::string& key) const {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<missing " + key + ">";
  }
};

class LoaderOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/zor_loader_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Copies a stub under the candidate name a test wants the loader to find. copy_file throws if
  // that name is already taken.
  void place(const char* from, const std::string& name) { fs::copy_file(from, dir_ / name); }

  // Starts the probe with the test's directory as its loader path and waits for it. The path is
  // set for the child only, and its two output streams go to files in the same directory, which
  // TearDown removes along with the stubs.
  Probe run(const std::string& mode) {
    const fs::path out = dir_ / "probe.out", err = dir_ / "probe.err";
    // In cross builds the probe runs under the same emulator as the test,
    // which takes the child's loader path as an option.
    const char* emulator = std::getenv("ZOR_TEST_EMULATOR");
    const std::string launch = emulator != nullptr && *emulator != '\0'
                                   ? std::string(emulator) + " -E LD_LIBRARY_PATH=" + dir_.string()
                                   : "env LD_LIBRARY_PATH=" + dir_.string();
    const std::string cmd =
        launch + " " + ZOR_LOADER_PROBE + " " + mode + " >" + out.string() + " 2>" + err.string();
    const int status = std::system(cmd.c_str());
    Probe p;
    p.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    p.out = slurp(out);
    p.err = slurp(err);
    return p;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(LoaderOrderTest, OnlyTheLastCudaNameOpensOnTheThirteenthTry) {
  place(ZOR_STUB_DRIVER, "libcuda.so.1");
  Probe p = run("driver");
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_EQ(p.field("opened"), (dir_ / "libcuda.so.1").string());
  // Twelve candidates fail before libcuda.so.1, the last of the thirteen names for "cuda", opens.
  // The probe counts these in its own dlopen.
  EXPECT_EQ(p.field("attempts"), "13");
  EXPECT_EQ(p.field("opens"), "1");
  EXPECT_EQ(p.err, "") << "failed candidates must stay silent";
}

TEST_F(LoaderOrderTest, TheFirstCandidateWinsOverLaterOnes) {
  place(ZOR_STUB_DRIVER, "libcuda.so");
  place(ZOR_STUB_DRIVER, "libcuda.so.1");
  Probe p = run("driver");
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_EQ(p.field("opened"), (dir_ / "libcuda.so").string());
  EXPECT_EQ(p.field("attempts"), "1");
}

TEST_F(LoaderOrderTest, NothingFoundNamesCudaAndAllTwentySixNames) {
  Probe p = run("driver");
  // An empty directory does not hide a real driver, because the loader still searches the system's
  // default paths after LD_LIBRARY_PATH.
  if (p.exit_code == 0) GTEST_SKIP() << "a CUDA driver is installed on this system: " << p.field("opened");
  ASSERT_EQ(p.exit_code, 3) << p.out << p.err;
  std::string list;
  for (const char* base : {"cuda", "nvcuda"}) {
    // Rebuilds the quoted list the way the panic prints it: the first name gets only its opening
    // quote, later ones a comma before it.
    for (const std::string& n : get_lib_name_candidates(base)) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  }
  EXPECT_EQ(p.field("panic"),
            "Unable to dynamically load the \"cuda\" shared library - searched for library names: [" + list +
                "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared "
                "library is present on the system under a different name than one of those listed above, please "
                "open a GitHub issue.");
  // Thirteen patterns for each of the two base names, with the "nvcuda" names tried only after
  // every "cuda" name has failed.
  EXPECT_EQ(p.field("attempts"), "26");
}

TEST_F(LoaderOrderTest, AFileMissingAnEntryPointStopsWithoutTryingLaterNames) {
  // The incomplete file opens, so the search is over, and the missing symbol is then fatal. The
  // complete driver under the later name is never tried, which the single attempt confirms.
  place(ZOR_STUB_DRIVER_MISSING, "libcuda.so");
  place(ZOR_STUB_DRIVER, "libcuda.so.1");
  Probe p = run("driver");
  ASSERT_EQ(p.exit_code, 3) << p.out << p.err;
  EXPECT_EQ(p.field("panic").rfind("Expected symbol in library: ", 0), 0u) << p.out;
  EXPECT_NE(p.field("panic").find("cuMemAlloc_v2"), std::string::npos) << p.out;
  EXPECT_EQ(p.field("attempts"), "1");
}

TEST_F(LoaderOrderTest, ConcurrentFirstUseOpensTheDriverOnce) {
  place(ZOR_STUB_DRIVER, "libcuda.so.1");
  Probe p = run("concurrent");
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_EQ(p.field("same_table"), "1");
  // If each of the eight threads searched for itself, the count would be 8 * 13 = 104.
  EXPECT_EQ(p.field("attempts"), "13") << "one search of the candidate list, not one per thread";
  EXPECT_EQ(p.field("opens"), "1");
}

TEST_F(LoaderOrderTest, UsingTheDriverOpensNoOtherNvidiaLibrary) {
  place(ZOR_STUB_DRIVER, "libcuda.so");
  Probe p = run("driver_only");
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  // The probe calls cuInit and then lists mapped libraries whose file names begin with one of its
  // known NVIDIA prefixes. An empty list means that loading and using the driver pulled in none of
  // them.
  EXPECT_EQ(p.field("others"), "");
}

}  // namespace
}  // namespace gantry::driver::sys
