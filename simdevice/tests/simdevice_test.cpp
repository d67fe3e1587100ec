// Direct tests of the simulated CUDA driver, loaded with dlopen.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simdevice/tests/sim_driver.h"

namespace simdevice_test {
namespace {

// Drives the simulated CUDA driver through its exported entry points, and inspects the built
// library and its entry table as plain files. Behaviour tests construct their own SimDriver, so
// handles, faults, device settings and the ledger start fresh in each. Where a test needs a
// context it binds one first, because calls made before cuInit or without a current context are
// refused. It then compares returned statuses with the constants below, reads device memory back
// through host copies, and uses the ledger to show which objects exist. The ledger also shows that
// a refused call created or destroyed nothing.
constexpr CUresult kSuccess = 0;
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kOutOfMemory = 2;
constexpr CUresult kNotInitialized = 3;
constexpr CUresult kNoDevice = 100;
constexpr CUresult kInvalidDevice = 101;
constexpr CUresult kInvalidImage = 200;
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kFileNotFound = 301;
constexpr CUresult kInvalidHandle = 400;
constexpr CUresult kNotFound = 500;
constexpr CUresult kNotReady = 600;
constexpr CUresult kLaunchFailed = 719;
constexpr CUresult kNotSupported = 801;

// Expands driver.def with ZOR_CU reduced to the quoted name, so the list follows the table and
// needs no upkeep of its own. The macro is undefined afterwards because the same table is included
// elsewhere with another expansion. Names come in table order, not sorted.
std::vector<std::string> def_entry_names() {
  return {
#define ZOR_CU(ret, name, params, args) #name,
#include "driver_abi/driver.def"
#undef ZOR_CU
  };
}

// Uses the same table that SimDriver expands to declare and resolve its control pointers. A
// control that the library exports but controls.inc lacks therefore appears as an unexpected
// export in the test below.
std::vector<std::string> control_names() {
  return {
#define SIMDEVICE_CONTROL(name) #name,
#include "simdevice/tests/controls.inc"
#undef SIMDEVICE_CONTROL
  };
}

// Defined (global or weak) symbols of an ELF file's dynamic symbol table.
std::set<std::string> dynamic_symbols(const std::string& path, std::string* soname) {
  auto bytes = read_file(path);
  Elf64_Ehdr eh;
  // Headers are copied out with memcpy because a byte vector promises no alignment for ELF
  // structures. Offsets are then followed as they stand, so the path must name a well-formed
  // 64-bit ELF file, as the built library is.
  std::memcpy(&eh, bytes.data(), sizeof eh);
  // Reads section header i by its index in the table at e_shoff. With 64-byte headers, index 3
  // lies at e_shoff + 192.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  std::set<std::string> out;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type == SHT_DYNSYM) {
      // For a symbol table, sh_link holds the section index of the string table its names live in;
      // st_name is an offset into that table, not into the file.
      Elf64_Shdr strtab = section(sh.sh_link);
      const char* strings = reinterpret_cast<const char*>(bytes.data() + strtab.sh_offset);
      // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk starts at 1.
      for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        Elf64_Sym sym;
        std::memcpy(&sym, bytes.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
        int bind = ELF64_ST_BIND(sym.st_info);
        // SHN_UNDEF marks symbols the library imports from others, such as libc functions.
        // Counting them would make each import look like an export.
        if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
          out.insert(strings + sym.st_name);
      }
    }
    if (sh.sh_type == SHT_DYNAMIC && soname != nullptr) {
      Elf64_Shdr strtab = section(sh.sh_link);
      for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Dyn); ++k) {
        Elf64_Dyn dyn;
        std::memcpy(&dyn, bytes.data() + sh.sh_offset + k * sizeof dyn, sizeof dyn);
        // The value of DT_SONAME is again an offset into the linked string table. Without such an
        // entry *soname keeps what the caller put there, so the caller's empty string would fail
        // the comparison with the expected name.
        if (dyn.d_tag == DT_SONAME)
          *soname = reinterpret_cast<const char*>(bytes.data() + strtab.sh_offset + dyn.d_un.d_val);
      }
    }
  }
  return out;
}

// ---- Exports ------------------------------------------------------------------

TEST(SimdeviceExports, ExactlyTheDriverTableAndTheControlsAreExported) {
  std::string soname;
  std::set<std::string> exported = dynamic_symbols(SIMDEVICE_LIBRARY, &soname);
  std::set<std::string> expected;
  for (auto& n : def_entry_names()) expected.insert(n);
  for (auto& n : control_names()) expected.insert(n);
  std::vector<std::string> missing, extra;
  // The difference is taken in both directions so that a failure tells a missing entry point from
  // a leaked internal symbol. std::set_difference needs sorted input, which the two std::set
  // objects provide.
  std::set_difference(expected.begin(), expected.end(), exported.begin(), exported.end(),
                      std::back_inserter(missing));
  std::set_difference(exported.begin(), exported.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "first missing: " << (missing.empty() ? "" : missing[0]);
  EXPECT_TRUE(extra.empty()) << "first unexpected export: " << (extra.empty() ? "" : extra[0]);
  // Programs linked against the CUDA driver ask the loader for this name, so the simulated library
  // has to carry it to stand in for the driver.
  EXPECT_EQ(soname, "libcuda.so.1");
}

// The device reads its current context through initial-exec TLS, so its
// whole TLS block must fit in the static TLS that glibc keeps spare for
// libraries opened with dlopen (512 bytes by default, shared with every
// other such library of the process); otherwise dlopen fails.
TEST(SimdeviceExports, ThreadLocalStorageFitsTheSpareStaticTls) {
  auto bytes = read_file(SIMDEVICE_LIBRARY);
  Elf64_Ehdr eh;
  ASSERT_GE(bytes.size(), sizeof eh);
  std::memcpy(&eh, bytes.data(), sizeof eh);
  // Stays 0 when the library has no PT_TLS segment, which passes the limit below.
  uint64_t tls_bytes = 0;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    // Checks the end of header i, not its start, before the copy: for i = 0 the file must reach
    // e_phoff + 56, the size of one program header.
    ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, bytes.size());
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    // The alignment is added to the size as the worst padding that placing the block could cost. A
    // 40-byte segment aligned to 16 counts as 56.
    if (ph.p_type == PT_TLS) tls_bytes = ph.p_memsz + ph.p_align;
  }
  // The limit is half of the default 512 spare bytes, which leaves room for other dlopened
  // libraries in the same process.
  EXPECT_LE(tls_bytes, 256u) << "keep the device's thread_local variables small, or heap-allocate them";
}

// The loader searches directories for the soname, not for the file name libcuda.so, so a program
// pointed at this directory finds the device only through the link. The target is compared as a
// bare file name, which keeps the link valid when the directory is moved.
TEST(SimdeviceExports, SonameLinkSitsBesideTheLibrary) {
  std::string lib = SIMDEVICE_LIBRARY;
  std::string link = lib.substr(0, lib.rfind('/')) + "/libcuda.so.1";
  char target[256] = {};
  // readlink writes no terminator. One byte of the zero-filled array is held back so that target
  // still ends in NUL for the string comparison, and a path that is not a link gives -1 and fails
  // here.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
  EXPECT_STREQ(target, "libcuda.so");
}

// Reads the table as text, which the preprocessor expansion cannot do: it enforces the one-line
// layout and finds duplicate names. The final count ties the two views together, since an entry
// that was indented or written in another form would still expand but would be skipped by the line
// scan.
TEST(SimdeviceExports, DefinesEveryEntryPointWithTheTableFormat) {
  // One ZOR_CU line per entry, names unique.
  std::ifstream in(DRIVER_DEF);
  std::string line;
  std::regex entry(R"(^ZOR_CU\(CUresult, ([A-Za-z0-9_]+), \(.*\), \(.*\)\)$)");
  std::set<std::string> names;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test. It passes over comments and blank lines without searching through them.
    if (line.rfind("ZOR_CU(", 0) != 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_TRUE(names.insert(m[1]).second) << "duplicate " << m[1];
  }
  EXPECT_EQ(names.size(), def_entry_names().size());
}

// Entries of the table that have no implementation are still exported, since SimDriver throws on a
// missing symbol. A context is bound first so that the status seen cannot come from missing
// initialisation.
TEST(SimdeviceExports, UnimplementedEntryPointsReportNotSupported) {
  SimDriver d;
  d.init_and_bind();
  CUgraph graph = nullptr;
  EXPECT_EQ(d.cuGraphCreate(&graph, 0), kNotSupported);
  CUcontext ctx = nullptr;
  EXPECT_EQ(d.cuCtxCreate_v2(&ctx, 0, 0), kNotSupported);
  EXPECT_EQ(d.cuProfilerStart(), kNotSupported);
}

// ---- Initialisation, devices, errors --------------------------------------------

TEST(SimdeviceInit, CallsBeforeInitReportNotInitialized) {
  SimDriver d;
  CUdevice dev = -1;
  int count = -1;
  CUcontext ctx = nullptr;
  EXPECT_EQ(d.cuDeviceGet(&dev, 0), kNotInitialized);
  EXPECT_EQ(d.cuDeviceGetCount(&count), kNotInitialized);
  EXPECT_EQ(d.cuCtxGetCurrent(&ctx), kNotInitialized);
  int version = 0;
  EXPECT_EQ(d.cuDriverGetVersion(&version), kSuccess);  // needs no init
  // CUDA encodes its version as 1000 * major + 10 * minor, so 12000 means 12.0 and 12.4 would be
  // 12040.
  EXPECT_GE(version, 12000);
  // The flags argument of cuInit has to be 0; a refused value must not be taken for a successful
  // start, so the valid call follows separately.
  EXPECT_EQ(d.cuInit(1), kInvalidValue);
  EXPECT_EQ(d.cuInit(0), kSuccess);
  EXPECT_EQ(d.cuDeviceGet(&dev, 0), kSuccess);
  EXPECT_EQ(dev, 0);
}

TEST(SimdeviceInit, NoDeviceMakesInitFail) {
  SimDriver d;
  // The count is set before cuInit because that call is what reports the absence of devices. Zero
  // is an accepted setting, while -1 and 17 are refused with -1, the controls' own failure value
  // and not a CUresult.
  ASSERT_EQ(d.simdevice_set_device_count(0), 0);
  EXPECT_EQ(d.cuInit(0), kNoDevice);
  EXPECT_EQ(d.simdevice_set_device_count(-1), -1);
  EXPECT_EQ(d.simdevice_set_device_count(17), -1);
}

TEST(SimdeviceDevice, ReportsItsPropertiesAndSettings) {
  SimDriver d;
  ASSERT_EQ(d.simdevice_set_device_count(2), 0);
  ASSERT_EQ(d.cuInit(0), kSuccess);
  int count = 0;
  ASSERT_EQ(d.cuDeviceGetCount(&count), kSuccess);
  EXPECT_EQ(count, 2);
  CUdevice dev = -1;
  // With two devices the valid ordinals are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(d.cuDeviceGet(&dev, 2), kInvalidDevice);
  EXPECT_EQ(d.cuDeviceGet(&dev, -1), kInvalidDevice);

  char name[128];
  ASSERT_EQ(d.cuDeviceGetName(name, sizeof name, 0), kSuccess);
  EXPECT_GT(std::strlen(name), 0u);
  // Copied as strncpy does: no terminator when the buffer is too short.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  // The length passed is 4 although the array holds 5, which makes small[4] a sentinel: it must
  // still be 'x' after the copy.
  ASSERT_EQ(d.cuDeviceGetName(small, 4, 0), kSuccess);
  EXPECT_EQ(std::string(small, 4), std::string(name, 4));
  EXPECT_EQ(small[4], 'x');
  EXPECT_EQ(d.cuDeviceGetName(name, 0, 0), kInvalidValue);
  // A name of exactly 128 characters fills the buffer and leaves no room for a terminator. Until
  // the next successful call overwrites it, name is not a C string, which is why the check counts
  // characters instead of using a string comparison.
  ASSERT_EQ(d.simdevice_set_device_name(std::string(128, 'n').c_str()), 0);
  std::memset(name, 0, sizeof name);
  ASSERT_EQ(d.cuDeviceGetName(name, sizeof name, 0), kSuccess);
  EXPECT_EQ(std::count(name, name + sizeof name, 'n'), 128);  // no NUL anywhere
  ASSERT_EQ(d.simdevice_set_device_name("GPU 7"), 0);
  ASSERT_EQ(d.cuDeviceGetName(name, sizeof name, 1), kSuccess);
  EXPECT_STREQ(name, "GPU 7");
  EXPECT_EQ(d.cuDeviceGetName(name, sizeof name, 5), kInvalidDevice);

  // The two devices are asked through the two versions of the call, so both exports are exercised
  // while the identifiers are compared.
  CUuuid u0{}, u1{};
  ASSERT_EQ(d.cuDeviceGetUuid(&u0, 0), kSuccess);
  ASSERT_EQ(d.cuDeviceGetUuid_v2(&u1, 1), kSuccess);
  EXPECT_NE(std::memcmp(u0.bytes, u1.bytes, 16), 0);

  size_t total = 0;
  ASSERT_EQ(d.cuDeviceTotalMem_v2(&total, 0), kSuccess);
  EXPECT_EQ(total, size_t{8} << 30);
  // Takes effect after cuInit and is not tied to one device: the size is set once without an
  // ordinal and read back from device 1.
  d.simdevice_set_device_memory_size(12345);
  ASSERT_EQ(d.cuDeviceTotalMem_v2(&total, 1), kSuccess);
  EXPECT_EQ(total, 12345u);

  struct {
    int attribute, expected;
  } defaults[] = {{115, 1}, {75, 8}, {1, 1024}, {10, 32}};
  // v is reset to -1 for each pair, so a call that reports success without writing its result
  // would fail the comparison.
  for (auto c : defaults) {
    int v = -1;
    ASSERT_EQ(d.cuDeviceGetAttribute(&v, c.attribute, 0), kSuccess) << c.attribute;
    EXPECT_EQ(v, c.expected) << "attribute " << c.attribute;
  }
  // Overrides carry no device ordinal either; one is read back from device 1 and the other from
  // device 0.
  ASSERT_EQ(d.simdevice_set_attribute(115, 0), 0);
  ASSERT_EQ(d.simdevice_set_attribute(75, 9), 0);
  int v = -1;
  ASSERT_EQ(d.cuDeviceGetAttribute(&v, 115, 1), kSuccess);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(d.cuDeviceGetAttribute(&v, 75, 0), kSuccess);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(d.cuDeviceGetAttribute(&v, 0, 0), kInvalidValue);
  EXPECT_EQ(d.cuDeviceGetAttribute(&v, 100000, 0), kInvalidValue);
  EXPECT_EQ(d.simdevice_set_attribute(100000, 1), -1);
  // The multiprocessor count follows the launch worker count, unless
  // overridden.
  for (int threads : {6, 1, 100}) {
    d.simdevice_set_launch_threads(threads);
    ASSERT_EQ(d.cuDeviceGetAttribute(&v, 16, 0), kSuccess);
    // The reported count is capped at 64: 6 workers report 6, and 100 workers report 64.
    EXPECT_EQ(v, std::min(threads, 64)) << threads << " launch threads";
  }
  // An explicit override takes precedence over the value derived from the workers, which stood at
  // 64 after the last round of the loop.
  ASSERT_EQ(d.simdevice_set_attribute(16, 3), 0);
  ASSERT_EQ(d.cuDeviceGetAttribute(&v, 16, 0), kSuccess);
  EXPECT_EQ(v, 3);
  // Drops the overrides, so attribute 75 returns from 9 to its default of 8.
  d.simdevice_reset_controls();
  ASSERT_EQ(d.cuDeviceGetAttribute(&v, 75, 0), kSuccess);
  EXPECT_EQ(v, 8);
}

TEST(SimdeviceErrors, NamesAndDescriptionsOfStatuses) {
  SimDriver d;  // needs no cuInit
  struct {
    CUresult status;
    const char* name;
  } cases[] = {
#define ZOR_CU_STATUS(value, name, text) {value, #name},
#include "driver_abi/status.def"
#undef ZOR_CU_STATUS
  };
  // The cases are generated from status.def, so a status added there is checked here without a
  // change to the test.
  for (auto c : cases) {
    const char* name = nullptr;
    const char* text = nullptr;
    if (c.status == 1000) {
      // The layer's own status is unknown to a driver.
      EXPECT_EQ(d.cuGetErrorName(c.status, &name), kInvalidValue);
      EXPECT_EQ(name, nullptr);
      continue;
    }
    ASSERT_EQ(d.cuGetErrorName(c.status, &name), kSuccess) << c.status;
    EXPECT_STREQ(name, c.name);
    ASSERT_EQ(d.cuGetErrorString(c.status, &text), kSuccess) << c.status;
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
  // The pointer starts at a non-null value so that the null afterwards proves the driver wrote it:
  // an unknown status clears the output rather than leaving a stale name behind.
  const char* out = "untouched";
  EXPECT_EQ(d.cuGetErrorName(12345, &out), kInvalidValue);
  EXPECT_EQ(out, nullptr);
  out = "untouched";
  EXPECT_EQ(d.cuGetErrorString(-1, &out), kInvalidValue);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(d.cuGetErrorName(0, nullptr), kInvalidValue);
}

// ---- Contexts -------------------------------------------------------------------

TEST(SimdeviceContext, PrimaryContextRetainsAreCounted) {
  SimDriver d;
  ASSERT_EQ(d.cuInit(0), kSuccess);
  CUcontext a = nullptr, b = nullptr;
  ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&a, 0), kSuccess);
  ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&b, 0), kSuccess);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The ledger counts retains, not distinct contexts: two retains of device 0 return the same
  // handle and still count as 2.
  EXPECT_EQ(d.ledger().contexts, 2u);
  // Both outputs start at values the checks would reject, so the call has to write them.
  unsigned flags = 99;
  int active = 0;
  ASSERT_EQ(d.cuDevicePrimaryCtxGetState(0, &flags, &active), kSuccess);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kSuccess);
  EXPECT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kSuccess);
  // Two retains allow two releases. The third is refused, so the count cannot go below zero, and
  // the ledger stays at 0.
  EXPECT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kInvalidContext);
  EXPECT_EQ(d.ledger().contexts, 0u);
  ASSERT_EQ(d.cuDevicePrimaryCtxGetState(0, &flags, &active), kSuccess);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(d.cuDevicePrimaryCtxRetain(&a, 3), kInvalidDevice);
}

TEST(SimdeviceContext, CurrentContextIsPerThread) {
  SimDriver d;
  CUcontext ctx = d.init_and_bind();
  CUcontext seen = nullptr;
  ASSERT_EQ(d.cuCtxGetCurrent(&seen), kSuccess);
  EXPECT_EQ(seen, ctx);

  // Each variable starts with the opposite of its expected value, so a call in the thread that
  // wrote nothing would be noticed. The thread only gathers results; they are checked after join,
  // when this thread may read them without a race.
  CUcontext other_thread_before = ctx, other_thread_after = nullptr;
  CUresult sync_without = kSuccess;
  std::thread t([&] {
    d.cuCtxGetCurrent(&other_thread_before);
    sync_without = d.cuCtxSynchronize();
    d.cuCtxSetCurrent(ctx);
    d.cuCtxGetCurrent(&other_thread_after);
    d.cuCtxSetCurrent(nullptr);
  });
  t.join();
  EXPECT_EQ(other_thread_before, nullptr);
  EXPECT_EQ(sync_without, kInvalidContext);
  EXPECT_EQ(other_thread_after, ctx);
  // The other thread's unbinding does not touch this thread.
  ASSERT_EQ(d.cuCtxGetCurrent(&seen), kSuccess);
  EXPECT_EQ(seen, ctx);
  EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);
}

TEST(SimdeviceContext, ContextStackAndInvalidContexts) {
  SimDriver d;
  CUcontext ctx = d.init_and_bind();
  CUcontext seen = ctx;
  ASSERT_EQ(d.cuCtxSetCurrent(nullptr), kSuccess);  // pops
  ASSERT_EQ(d.cuCtxGetCurrent(&seen), kSuccess);
  EXPECT_EQ(seen, nullptr);
  // Setting a null context removed the single entry, so the stack is empty and there is nothing to
  // pop.
  EXPECT_EQ(d.cuCtxPopCurrent_v2(&seen), kInvalidContext);
  ASSERT_EQ(d.cuCtxPushCurrent_v2(ctx), kSuccess);
  ASSERT_EQ(d.cuCtxPopCurrent_v2(&seen), kSuccess);
  EXPECT_EQ(seen, ctx);
  // An arbitrary address must be compared with known contexts and not dereferenced; following it
  // would most likely crash the process instead of returning a status.
  auto bogus = reinterpret_cast<CUcontext>(uintptr_t{0xdeadbeef});
  EXPECT_EQ(d.cuCtxSetCurrent(bogus), kInvalidContext);
  EXPECT_EQ(d.cuCtxPushCurrent_v2(bogus), kInvalidContext);

  // A context whose last retain was released stays current but unusable.
  ASSERT_EQ(d.cuCtxSetCurrent(ctx), kSuccess);
  ASSERT_EQ(d.cuDevicePrimaryCtxRelease_v2(0), kSuccess);
  CUdeviceptr p = 0;
  EXPECT_EQ(d.cuCtxSynchronize(), kInvalidContext);
  EXPECT_EQ(d.cuMemAlloc_v2(&p, 16), kInvalidContext);
  CUcontext again = nullptr;
  ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&again, 0), kSuccess);
  // The device keeps one primary context handle across a full release. The thread was not bound
  // again, yet its next call succeeds, so validity is judged at the time of each call and not when
  // the context is made current.
  EXPECT_EQ(again, ctx);
  EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);
}

TEST(SimdeviceContext, FlagsAndDevice) {
  SimDriver d;
  d.init_and_bind();
  ASSERT_EQ(d.cuCtxSetFlags(4), kSuccess);
  unsigned flags = 0;
  ASSERT_EQ(d.cuCtxGetFlags(&flags), kSuccess);
  EXPECT_EQ(flags, 4u);
  int active = 0;
  // The flags set through the current context are also visible in the device's primary context
  // state, which is asked for by device.
  ASSERT_EQ(d.cuDevicePrimaryCtxGetState(0, &flags, &active), kSuccess);
  EXPECT_EQ(flags, 4u);
  // 3 has both low bits set, 1 and 2, each of which is a mode of its own. Neither refused value
  // changes the flags, which still read 4 afterwards.
  EXPECT_EQ(d.cuCtxSetFlags(3), kInvalidValue);  // two scheduling modes at once
  EXPECT_EQ(d.cuCtxSetFlags(0x100), kInvalidValue);
  ASSERT_EQ(d.cuCtxGetFlags(&flags), kSuccess);
  EXPECT_EQ(flags, 4u);
  CUdevice dev = -1;
  ASSERT_EQ(d.cuCtxGetDevice(&dev), kSuccess);
  EXPECT_EQ(dev, 0);
}

// ---- Streams and events -----------------------------------------------------------

TEST(SimdeviceStreams, CreateQueryDestroyAndStaleHandles) {
  SimDriver d;
  d.init_and_bind();
  CUstream s = nullptr;
  ASSERT_EQ(d.cuStreamCreate(&s, 1), kSuccess);
  EXPECT_NE(s, nullptr);
  // The default stream is not counted: one explicit creation gives 1, and after its destruction
  // the count is 0 although the null stream remains usable.
  EXPECT_EQ(d.ledger().streams, 1u);
  unsigned flags = 0;
  ASSERT_EQ(d.cuStreamGetFlags(s, &flags), kSuccess);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(d.cuStreamQuery(s), kSuccess);
  EXPECT_EQ(d.cuStreamSynchronize(s), kSuccess);
  EXPECT_EQ(d.cuStreamSynchronize(nullptr), kSuccess);  // default stream
  ASSERT_EQ(d.cuStreamDestroy_v2(s), kSuccess);
  EXPECT_EQ(d.ledger().streams, 0u);
  // The destroyed handle and made-up handles are refused, not followed.
  EXPECT_EQ(d.cuStreamDestroy_v2(s), kInvalidHandle);
  EXPECT_EQ(d.cuStreamSynchronize(s), kInvalidHandle);
  EXPECT_EQ(d.cuStreamQuery(reinterpret_cast<CUstream>(uintptr_t{0x1234567})), kInvalidHandle);
  CUstream s2 = nullptr;
  // The failed creation must also leave the ledger at 0, so a half-made stream does not linger.
  EXPECT_EQ(d.cuStreamCreate(&s2, 2), kInvalidValue);
  EXPECT_EQ(d.ledger().streams, 0u);
}

TEST(SimdeviceEvents, RecordQueryElapsedDestroy) {
  SimDriver d;
  d.init_and_bind();
  CUstream s = nullptr;
  ASSERT_EQ(d.cuStreamCreate(&s, 0), kSuccess);
  CUevent start = nullptr, end = nullptr, untimed = nullptr;
  ASSERT_EQ(d.cuEventCreate(&start, 0), kSuccess);
  ASSERT_EQ(d.cuEventCreate(&end, 0), kSuccess);
  // Flag 2 turns timing off. Such an event can be recorded and waited for, but it cannot take part
  // in an elapsed-time query.
  ASSERT_EQ(d.cuEventCreate(&untimed, 2), kSuccess);
  EXPECT_EQ(d.ledger().events, 3u);

  float ms = -1;
  EXPECT_EQ(d.cuEventElapsedTime(&ms, start, end), kInvalidHandle);  // not recorded yet
  ASSERT_EQ(d.cuEventRecord(start, s), kSuccess);
  // The second timestamp is taken on the default stream, so elapsed time is asked for across two
  // streams. The check is only that it is not negative, because both may be recorded within the
  // clock's resolution.
  ASSERT_EQ(d.cuEventRecord(end, nullptr), kSuccess);
  ASSERT_EQ(d.cuEventRecord(untimed, s), kSuccess);
  EXPECT_EQ(d.cuEventSynchronize(start), kSuccess);
  EXPECT_EQ(d.cuEventQuery(start), kSuccess);
  EXPECT_EQ(d.cuEventSynchronize(end), kSuccess);
  EXPECT_EQ(d.cuStreamWaitEvent(s, end, 0), kSuccess);
  ASSERT_EQ(d.cuEventElapsedTime(&ms, start, end), kSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(d.cuEventElapsedTime(&ms, start, untimed), kInvalidHandle);

  ASSERT_EQ(d.cuEventDestroy_v2(end), kSuccess);
  EXPECT_EQ(d.cuEventDestroy_v2(end), kInvalidHandle);
  // The stale handle is tried in every role an event can have here: queried, waited on by a
  // stream, and recorded. Each must look the handle up and refuse it.
  EXPECT_EQ(d.cuEventQuery(end), kInvalidHandle);
  EXPECT_EQ(d.cuStreamWaitEvent(s, end, 0), kInvalidHandle);
  EXPECT_EQ(d.cuEventRecord(end, s), kInvalidHandle);
  EXPECT_EQ(d.cuEventCreate(&end, 4), kInvalidValue);  // interprocess needs timing off
  d.cuEventDestroy_v2(start);
  d.cuEventDestroy_v2(untimed);
  d.cuStreamDestroy_v2(s);
  EXPECT_EQ(d.ledger().events, 0u);
}

TEST(SimdeviceEvents, RecordingOnAStreamOfAnotherContextIsRefused) {
  SimDriver d;
  ASSERT_EQ(d.simdevice_set_device_count(2), 0);
  CUcontext c0 = d.init_and_bind(0);
  CUevent e0 = nullptr;
  ASSERT_EQ(d.cuEventCreate(&e0, 0), kSuccess);
  // Binding device 1 replaces device 0's context as the current one. The event then belongs to c0
  // and the stream to c1, so the two cannot be combined.
  CUcontext c1 = d.init_and_bind(1);
  EXPECT_NE(c0, c1);
  CUstream s1 = nullptr;
  ASSERT_EQ(d.cuStreamCreate(&s1, 0), kSuccess);
  EXPECT_EQ(d.cuEventRecord(e0, s1), kInvalidHandle);
  CUcontext owner = nullptr;
  ASSERT_EQ(d.cuStreamGetCtx(s1, &owner), kSuccess);
  EXPECT_EQ(owner, c1);
}

// ---- Memory ---------------------------------------------------------------------

TEST(SimdeviceMemory, AllocationsAreInTheLedgerUntilFreed) {
  SimDriver d;
  d.init_and_bind();
  CUdeviceptr a = 0, b = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&a, 100), kSuccess);
  // Plain and stream-ordered allocations share one ledger, and it counts requested bytes without
  // rounding: 100 + 28 = 128. The free memory reported by the device drops by the same 128.
  ASSERT_EQ(d.cuMemAllocAsync(&b, 28, nullptr), kSuccess);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  auto l = d.ledger();
  EXPECT_EQ(l.allocations, 2u);
  EXPECT_EQ(l.allocation_bytes, 128u);
  size_t free = 0, total = 0;
  ASSERT_EQ(d.cuMemGetInfo_v2(&free, &total), kSuccess);
  EXPECT_EQ(total - free, 128u);
  ASSERT_EQ(d.cuMemFree_v2(a), kSuccess);
  ASSERT_EQ(d.cuMemFreeAsync(b, nullptr), kSuccess);
  EXPECT_EQ(d.ledger().allocations, 0u);
  EXPECT_EQ(d.ledger().allocation_bytes, 0u);
  // Double frees and interior pointers are refused.
  EXPECT_EQ(d.cuMemFree_v2(a), kInvalidValue);
  ASSERT_EQ(d.cuMemAlloc_v2(&a, 64), kSuccess);
  // Only the base address frees an allocation. The ledger check after it shows that the refused
  // call left the block live, so the proper free still succeeds.
  EXPECT_EQ(d.cuMemFreeAsync(a + 8, nullptr), kInvalidValue);
  EXPECT_EQ(d.ledger().allocations, 1u);
  EXPECT_EQ(d.cuMemFree_v2(a), kSuccess);
}

TEST(SimdeviceMemory, SizeLimitsAndZeroByteAllocations) {
  SimDriver d;
  d.init_and_bind();
  d.simdevice_set_device_memory_size(1000);
  CUdeviceptr a = 0, b = 0, z1 = 0, z2 = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&a, 1000), kSuccess);
  EXPECT_EQ(d.cuMemAlloc_v2(&b, 1), kOutOfMemory);
  // The size must be compared with what is left, not added to what is used: 1000 + SIZE_MAX wraps
  // around to 999, which would appear to fit in the 1000 bytes.
  EXPECT_EQ(d.cuMemAllocAsync(&b, SIZE_MAX, nullptr), kOutOfMemory);
  EXPECT_EQ(d.ledger().allocations, 1u);
  // Zero bytes are an error for the plain allocation but valid for the stream-ordered one that
  // follows.
  EXPECT_EQ(d.cuMemAlloc_v2(&b, 0), kInvalidValue);
  // Stream-ordered zero-byte allocations give distinct addresses to free.
  ASSERT_EQ(d.cuMemAllocAsync(&z1, 0, nullptr), kSuccess);
  ASSERT_EQ(d.cuMemAllocAsync(&z2, 0, nullptr), kSuccess);
  EXPECT_NE(z1, z2);
  // A copy of zero bytes accepts a null host pointer, since nothing is written through it.
  EXPECT_EQ(d.cuMemcpyDtoHAsync_v2(nullptr, z1, 0, nullptr), kSuccess);
  EXPECT_EQ(d.cuMemFreeAsync(z1, nullptr), kSuccess);
  EXPECT_EQ(d.cuMemFreeAsync(z2, nullptr), kSuccess);
  EXPECT_EQ(d.cuMemFree_v2(a), kSuccess);
  EXPECT_EQ(d.ledger().allocations, 0u);
}

TEST(SimdeviceMemory, StreamOrderedAllocationNeedsMemoryPools) {
  SimDriver d;
  d.init_and_bind();
  // With this attribute at 0 the stream-ordered allocator is refused, without leaving an entry in
  // the ledger, while the plain allocator goes on working.
  ASSERT_EQ(d.simdevice_set_attribute(115, 0), 0);
  CUdeviceptr p = 0;
  EXPECT_EQ(d.cuMemAllocAsync(&p, 16, nullptr), kNotSupported);
  EXPECT_EQ(d.ledger().allocations, 0u);
  ASSERT_EQ(d.cuMemAlloc_v2(&p, 16), kSuccess);
  EXPECT_EQ(d.cuMemFree_v2(p), kSuccess);
}

TEST(SimdeviceMemory, CopiesAndFillsMoveTheBytes) {
  SimDriver d;
  d.init_and_bind();
  CUstream s = nullptr;
  ASSERT_EQ(d.cuStreamCreate(&s, 1), kSuccess);
  std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6, 7, 8};
  const size_t bytes = src.size() * 4;
  CUdeviceptr a = 0, b = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&a, bytes), kSuccess);
  ASSERT_EQ(d.cuMemAllocAsync(&b, bytes, s), kSuccess);

  // The upload, the device copy and the download share stream s, whose order makes each see the
  // result of the one before. out is read without a synchronize because a copy into ordinary
  // pageable host memory is complete when the call returns.
  ASSERT_EQ(d.cuMemcpyHtoDAsync_v2(a, src.data(), bytes, s), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoDAsync_v2(b, a, bytes, s), kSuccess);
  std::vector<uint32_t> out(src.size());
  ASSERT_EQ(d.cuMemcpyDtoHAsync_v2(out.data(), b, bytes, s), kSuccess);
  EXPECT_EQ(out, src);

  ASSERT_EQ(d.cuMemsetD8Async(b + 4, 0, 8, s), kSuccess);  // elements 1 and 2
  // s is non-blocking: the synchronous copies below do not wait for it.
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), b, bytes), kSuccess);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 0, 4, 5, 6, 7, 8}));
  ASSERT_EQ(d.cuMemsetD8_v2(a, 0xff, bytes), kSuccess);
  // Only 4 bytes move, so b[0] becomes 0xffffffff. The next line changes a[0] back to 1; finding
  // 0xffffffff in b[0] shows the copy was made from the earlier contents and is independent of a.
  ASSERT_EQ(d.cuMemcpyDtoD_v2(b, a, 4), kSuccess);
  ASSERT_EQ(d.cuMemcpyHtoD_v2(a, src.data(), 4), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), b, bytes), kSuccess);
  EXPECT_EQ(out[0], 0xffffffffu);
  // The length of a 32-bit fill is a number of elements, not bytes: 8 here covers all 32 bytes.
  ASSERT_EQ(d.cuMemsetD32Async(a, 7, src.size(), s), kSuccess);
  ASSERT_EQ(d.cuStreamSynchronize(s), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), a, bytes), kSuccess);
  EXPECT_EQ(out, std::vector<uint32_t>(src.size(), 7));
  d.cuMemFree_v2(a);
  d.cuMemFree_v2(b);
  d.cuStreamDestroy_v2(s);
}

// Fills of many megabytes are split across the launch workers; every
// element of an odd-sized range is written, and nothing beside it.
TEST(SimdeviceMemory, LargeFillsSplitAcrossWorkersWriteExactlyTheirRange) {
  SimDriver d;
  d.init_and_bind();
  // This gives 6291459 elements, an odd number that 16 workers cannot share equally, so the
  // remainder has to be handled. The allocation is two words longer to leave a guard word on
  // either side of the filled range.
  const size_t elements = (size_t{24} << 20) / 4 + 3;  // 24 MiB and three more words
  CUdeviceptr a = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&a, (elements + 2) * 4), kSuccess);
  for (int threads : {1, 3, 16}) {
    d.simdevice_set_launch_threads(threads);
    ASSERT_EQ(d.cuMemsetD32_v2(a, 0x01020304u, elements + 2), kSuccess);
    // The fill value depends on the worker count, for example 0xa5a5a5a6 with one worker, so data
    // left from the previous round cannot pass for this round's.
    ASSERT_EQ(d.cuMemsetD32_v2(a + 4, 0xa5a5a5a5u + threads, elements), kSuccess);
    std::vector<uint32_t> out(elements + 2);
    ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), a, out.size() * 4), kSuccess);
    EXPECT_EQ(out.front(), 0x01020304u) << threads << " workers";
    EXPECT_EQ(out.back(), 0x01020304u) << threads << " workers";
    EXPECT_EQ(std::count(out.begin() + 1, out.end() - 1, 0xa5a5a5a5u + threads),
              static_cast<std::ptrdiff_t>(elements))
        << threads << " workers";
    // Shifted by one byte, the range covers bytes 1 to elements * 4. On a little-endian machine
    // word 0 keeps just its lowest byte, 0x04, and word number elements loses just its lowest
    // byte, hence the mask 0xffffff00. The last word stays whole.
    ASSERT_EQ(d.cuMemsetD8_v2(a + 1, 0, elements * 4), kSuccess);
    ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), a, out.size() * 4), kSuccess);
    EXPECT_EQ(out.front(), 0x00000004u) << threads << " workers";
    EXPECT_EQ(out[elements], (0xa5a5a5a5u + threads) & 0xffffff00u) << threads << " workers";
    EXPECT_EQ(out.back(), 0x01020304u) << threads << " workers";
  }
  d.simdevice_reset_controls();
  d.cuMemFree_v2(a);
}

TEST(SimdeviceMemory, OutOfRangeAccessIsRefusedAndChangesNothing) {
  SimDriver d;
  d.init_and_bind();
  CUdeviceptr a = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&a, 16), kSuccess);
  std::vector<unsigned char> pattern(16, 0xab);
  ASSERT_EQ(d.cuMemcpyHtoD_v2(a, pattern.data(), 16), kSuccess);
  std::vector<unsigned char> big(64, 0x11);
  // The calls run while the array is being initialised, in the order written, and their statuses
  // are checked afterwards. Each range starts or ends wrongly in one way: 8 + 16 passes the end at
  // 16, and the overflowing count does not fit in 64 bits once multiplied by 4.
  struct {
    const char* what;
    CUresult got;
  } cases[] = {
      {"HtoD past the end", d.cuMemcpyHtoD_v2(a + 8, big.data(), 16)},
      {"HtoD unknown address", d.cuMemcpyHtoD_v2(0x10, big.data(), 4)},
      {"HtoD null host source", d.cuMemcpyHtoDAsync_v2(a, nullptr, 4, nullptr)},
      {"DtoH past the end", d.cuMemcpyDtoH_v2(big.data(), a, 17)},
      {"DtoD overlong", d.cuMemcpyDtoD_v2(a, a + 1, 16)},
      {"memset past the end", d.cuMemsetD8_v2(a, 0, 17)},
      {"memset32 overflowing count", d.cuMemsetD32_v2(a, 0, SIZE_MAX / 2)},
      {"memset32 misaligned", d.cuMemsetD32_v2(a + 1, 0, 1)},
  };
  for (auto c : cases) EXPECT_EQ(c.got, kInvalidValue) << c.what;
  std::vector<unsigned char> out(16);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), a, 16), kSuccess);
  EXPECT_EQ(out, pattern);
  // big is the source of some refused copies and the target of another, so its unchanged bytes
  // show that the refused download wrote nothing to the host, not even the 16 bytes that were in
  // range.
  EXPECT_EQ(big, std::vector<unsigned char>(64, 0x11));
  // After the free the range is no longer device memory.
  ASSERT_EQ(d.cuMemFree_v2(a), kSuccess);
  EXPECT_EQ(d.cuMemcpyHtoD_v2(a, pattern.data(), 4), kInvalidValue);
  // Both the stream and the address are invalid here. The expected status is that of the stream,
  // which fixes which error wins.
  EXPECT_EQ(d.cuMemcpyHtoDAsync_v2(a, pattern.data(), 4, reinterpret_cast<CUstream>(uintptr_t{77})),
            kInvalidHandle);
}

TEST(SimdeviceMemory, ConcurrentAllocationsKeepTheLedgerExact) {
  SimDriver d;
  CUcontext ctx = d.init_and_bind();
  // Four threads make 200 rounds each, 800 allocations in all, and the atomic counter gathers
  // failures from all of them. The ledger is read after the threads have been joined, so any lost
  // or doubled update shows up as a nonzero count.
  const int failed = failures_on_threads(d, ctx, 4, [&](int, std::atomic<int>& failures) {
    for (int i = 0; i < 200; ++i) {
      CUdeviceptr p = 0;
      if (d.cuMemAllocAsync(&p, 64, nullptr) != kSuccess || d.cuMemsetD8_v2(p, 1, 64) != kSuccess ||
          d.cuMemFreeAsync(p, nullptr) != kSuccess)
        ++failures;
    }
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(d.ledger().allocations, 0u);
  EXPECT_EQ(d.ledger().allocation_bytes, 0u);
}

// ---- Modules --------------------------------------------------------------------

TEST(SimdeviceModules, LoadByPathAndByImage) {
  SimDriver d;
  d.init_and_bind();
  CUmodule by_path = d.load("test_kernels");
  auto image = read_file(kernel_module("test_kernels"));
  CUmodule by_image = nullptr;
  // The call takes no length, so the driver has to work out the image's extent from the bytes
  // themselves. The result is a module separate from the one loaded by path, though the contents
  // are equal.
  ASSERT_EQ(d.cuModuleLoadData(&by_image, image.data()), kSuccess);
  EXPECT_EQ(d.ledger().modules, 2u);

  // Looking a name up twice in one module gives the same handle, while the same name in the other
  // module gives a different one. A handle therefore identifies both the kernel and its module.
  CUfunction f1 = nullptr, f2 = nullptr, f3 = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&f1, by_path, "fill_u32"), kSuccess);
  ASSERT_EQ(d.cuModuleGetFunction(&f2, by_path, "fill_u32"), kSuccess);
  ASSERT_EQ(d.cuModuleGetFunction(&f3, by_image, "fill_u32"), kSuccess);
  EXPECT_EQ(f1, f2);
  EXPECT_NE(f1, f3);
  CUmodule owner = nullptr;
  ASSERT_EQ(d.cuFuncGetModule(&owner, f3), kSuccess);
  EXPECT_EQ(owner, by_image);
  // printf exists in the process but is no kernel of this module, and test_value is a global of
  // the module and not a kernel. Finding either would mean the lookup had fallen through to
  // general symbol resolution.
  for (const char* absent : {"no_such_kernel", "", "printf", "test_value"}) {
    CUfunction f = nullptr;
    EXPECT_EQ(d.cuModuleGetFunction(&f, by_path, absent), kNotFound) << absent;
  }

  ASSERT_EQ(d.cuModuleUnload(by_path), kSuccess);
  EXPECT_EQ(d.cuModuleUnload(by_path), kInvalidHandle);
  EXPECT_EQ(d.cuModuleGetFunction(&f1, by_path, "fill_u32"), kInvalidHandle);
  EXPECT_EQ(d.cuLaunchKernel(f1, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), kInvalidHandle);
  ASSERT_EQ(d.cuModuleUnload(by_image), kSuccess);
  EXPECT_EQ(d.ledger().modules, 0u);
}

TEST(SimdeviceModules, GarbageImagesAreRejected) {
  SimDriver d;
  d.init_and_bind();
  auto good = read_file(kernel_module("test_kernels"));
  std::vector<unsigned char> wrong_class = good;
  wrong_class[EI_CLASS] = ELFCLASS32;
  std::vector<unsigned char> not_shared = good;
  // Byte 16 is the low byte of e_type in the little-endian header. Replacing ET_DYN (3) with
  // ET_EXEC (2) turns the type into an executable and leaves the rest of the file as it was.
  not_shared[16] = ET_EXEC;
  std::vector<unsigned char> huge_sections = good;
  // An offset of 2^62 lies far outside any mapping, so following it would fault. The refusal has
  // to come before the section table is read.
  uint64_t far = uint64_t{1} << 62;
  std::memcpy(huge_sections.data() + offsetof(Elf64_Ehdr, e_shoff), &far, 8);
  // The buffer is a whole zeroed page, so header fields behind the magic read as zero and not as
  // whatever happens to follow in memory. The load call gets no length that could stop it.
  std::vector<unsigned char> magic_and_zeros(4096, 0);
  std::memcpy(magic_and_zeros.data(), ELFMAG, 4);
  // An ELF shared object that is not a kernel module.
  auto other_library = read_file(SIMDEVICE_LIBRARY);
  struct {
    const char* what;
    const void* image;
  } cases[] = {
      {"empty text", ""},
      {"short text", "hello"},
      {"PTX-like text", ".version 8.0\n.target sm_80\n"},
      {"ELF magic, zero header", magic_and_zeros.data()},
      {"32-bit class", wrong_class.data()},
      {"executable type", not_shared.data()},
      {"section table beyond reach", huge_sections.data()},
      {"shared object without the module marker", other_library.data()},
  };
  for (auto c : cases) {
    CUmodule m = nullptr;
    EXPECT_EQ(d.cuModuleLoadData(&m, c.image), kInvalidImage) << c.what;
  }
  CUmodule m = nullptr;
  // A null image is a bad argument and gets its own status, distinct from that of bytes that are
  // not a module.
  EXPECT_EQ(d.cuModuleLoadData(&m, nullptr), kInvalidValue);
  EXPECT_EQ(d.ledger().modules, 0u);
}

TEST(SimdeviceModules, BadFilesAreRejected) {
  SimDriver d;
  d.init_and_bind();
  CUmodule m = nullptr;
  EXPECT_EQ(d.cuModuleLoad(&m, "/nonexistent/module.so"), kFileNotFound);
  EXPECT_EQ(d.cuModuleLoad(&m, KERNELS_DIR), kInvalidImage);  // a directory
  // A truncated module: its headers promise more bytes than the file has.
  auto good = read_file(kernel_module("test_kernels"));
  // mkstemp replaces the X characters in place, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/simdevice-truncated-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Half of the file keeps the headers intact but not what they describe, so the file's real size
  // has to be compared with the extent the headers claim.
  ASSERT_EQ(write(fd, good.data(), good.size() / 2), static_cast<ssize_t>(good.size() / 2));
  close(fd);
  EXPECT_EQ(d.cuModuleLoad(&m, path), kInvalidImage);
  unlink(path);
  EXPECT_EQ(d.ledger().modules, 0u);
}

TEST(SimdeviceModules, EachLoadHasItsOwnGlobals) {
  SimDriver d;
  d.init_and_bind();
  CUmodule a = d.load("test_kernels");
  CUmodule b = d.load("test_kernels");
  CUdeviceptr ga = 0, gb = 0;
  size_t size = 0;
  ASSERT_EQ(d.cuModuleGetGlobal_v2(&ga, &size, a, "test_value"), kSuccess);
  EXPECT_EQ(size, 8u);
  // The size output is optional: null is accepted when just the address is wanted.
  ASSERT_EQ(d.cuModuleGetGlobal_v2(&gb, nullptr, b, "test_value"), kSuccess);
  EXPECT_NE(ga, gb);
  uint64_t v = 0;
  ASSERT_EQ(d.cuMemcpyDtoH_v2(&v, ga, 8), kSuccess);
  EXPECT_EQ(v, 42u);
  // Overwrites the global of module a from the host. Module b must still read 42, which would fail
  // if both loads shared one mapping of the file.
  uint64_t seven = 7;
  ASSERT_EQ(d.cuMemcpyHtoD_v2(ga, &seven, 8), kSuccess);
  EXPECT_EQ(d.cuMemcpyHtoD_v2(ga, &seven, 9), kInvalidValue);  // past the global
  ASSERT_EQ(d.cuMemcpyDtoH_v2(&v, gb, 8), kSuccess);
  EXPECT_EQ(v, 42u);

  // The kernel reads the module's own global.
  CUfunction read = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&read, a, "read_test_value"), kSuccess);
  CUdeviceptr out = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&out, 8), kSuccess);
  // The array holds the address of each argument, not the argument itself: &out points to the host
  // variable that contains the device address.
  void* params[] = {&out};
  ASSERT_EQ(d.cuLaunchKernel(read, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(&v, out, 8), kSuccess);
  EXPECT_EQ(v, 7u);

  EXPECT_EQ(d.cuModuleGetGlobal_v2(&ga, &size, a, "no_such_global"), kNotFound);
  // fill_u32 exists in the module but as a kernel, so asking for it as a global finds nothing, the
  // reverse of looking up test_value as a function.
  EXPECT_EQ(d.cuModuleGetGlobal_v2(&ga, &size, a, "fill_u32"), kNotFound);
  ASSERT_EQ(d.cuModuleUnload(a), kSuccess);
  EXPECT_EQ(d.cuMemcpyDtoH_v2(&v, ga, 8), kInvalidValue);  // gone with its module
  d.cuModuleUnload(b);
  d.cuMemFree_v2(out);
}

// ---- Launches -------------------------------------------------------------------

class SimdeviceLaunch : public ::testing::TestWithParam<int> {};

TEST_P(SimdeviceLaunch, EveryThreadOfEveryBlockRunsOnce) {
  SimDriver d;
  d.init_and_bind();
  d.simdevice_set_launch_threads(GetParam());
  CUmodule m = d.load("test_kernels");
  CUfunction mark = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&mark, m, "mark_threads"), kSuccess);
  // 12 blocks of 24 threads make n = 288. The grid and block extents differ between most axes, so
  // an implementation that swapped two of them would give threads wrong indices.
  const unsigned gx = 3, gy = 2, gz = 2, bx = 4, by = 2, bz = 3;
  const size_t n = size_t{gx} * gy * gz * bx * by * bz;
  CUdeviceptr hits = 0, ids = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&hits, n * 4), kSuccess);
  ASSERT_EQ(d.cuMemAlloc_v2(&ids, n * 4), kSuccess);
  // The two buffers start at different values for a reason: a hit count of 0 means a thread was
  // skipped and 2 that it ran twice, while ids start at 0xffffffff, which no index below 288
  // equals.
  ASSERT_EQ(d.cuMemsetD8_v2(hits, 0, n * 4), kSuccess);
  ASSERT_EQ(d.cuMemsetD8_v2(ids, 0xff, n * 4), kSuccess);
  void* params[] = {&hits, &ids};
  ASSERT_EQ(d.cuLaunchKernel(mark, gx, gy, gz, bx, by, bz, 0, nullptr, params, nullptr), kSuccess);
  std::vector<uint32_t> h(n), id(n);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(h.data(), hits, n * 4), kSuccess);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(id.data(), ids, n * 4), kSuccess);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(h[i], 1u) << "thread " << i << " with " << GetParam() << " launch threads";
    ASSERT_EQ(id[i], i) << "thread " << i;
  }
  d.cuMemFree_v2(hits);
  d.cuMemFree_v2(ids);
  d.cuModuleUnload(m);
}

// One worker runs the 12 blocks in sequence and four share them; the results must not depend on
// which.
INSTANTIATE_TEST_SUITE_P(LaunchThreads, SimdeviceLaunch, ::testing::Values(1, 4));

TEST(SimdeviceLaunchKernels, FillAndAddOneWriteTheirBuffers) {
  SimDriver d;
  d.init_and_bind();
  CUmodule m = d.load("test_kernels");
  CUfunction fill = nullptr, add = nullptr, empty = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&fill, m, "fill_u32"), kSuccess);
  ASSERT_EQ(d.cuModuleGetFunction(&add, m, "add_one_f32"), kSuccess);
  ASSERT_EQ(d.cuModuleGetFunction(&empty, m, "empty_kernel"), kSuccess);
  const uint32_t n = 1000;
  CUdeviceptr buf = 0;
  // The extra word at index n is a guard. It keeps 0xdeadbeef only if the kernel's surplus threads
  // write nothing.
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, (n + 1) * 4), kSuccess);
  ASSERT_EQ(d.cuMemsetD32_v2(buf, 0xdeadbeef, n + 1), kSuccess);
  uint32_t value = 5;
  void* fill_params[] = {&buf, &value, const_cast<uint32_t*>(&n)};
  // Rounding up gives (1000 + 255) / 256 = 4 blocks, which is 1024 threads for 1000 elements. The
  // last 24 have no element and must stop at the kernel's own comparison with n.
  ASSERT_EQ(d.cuLaunchKernel(fill, (n + 255) / 256, 1, 1, 256, 1, 1, 0, nullptr, fill_params, nullptr), kSuccess);
  std::vector<uint32_t> out(n + 1);
  ASSERT_EQ(d.cuMemcpyDtoH_v2(out.data(), buf, (n + 1) * 4), kSuccess);
  EXPECT_EQ(std::count(out.begin(), out.end() - 1, 5u), static_cast<long>(n));
  EXPECT_EQ(out[n], 0xdeadbeefu);  // the bound check held

  std::vector<float> f = {0.5f, -1.0f, 1e7f};
  uint32_t fn = static_cast<uint32_t>(f.size());
  ASSERT_EQ(d.cuMemcpyHtoD_v2(buf, f.data(), f.size() * 4), kSuccess);
  void* add_params[] = {&buf, &fn};
  ASSERT_EQ(d.cuLaunchKernel(add, 1, 1, 1, 32, 1, 1, 0, nullptr, add_params, nullptr), kSuccess);
  std::vector<float> g(f.size());
  ASSERT_EQ(d.cuMemcpyDtoH_v2(g.data(), buf, g.size() * 4), kSuccess);
  // Exact comparison is valid because the results are representable: 1e7 + 1 is below 2^24, up to
  // which a float holds every integer. The launch uses 32 threads for 3 elements, so most have
  // nothing to do.
  EXPECT_EQ(g, (std::vector<float>{1.5f, 0.0f, 1e7f + 1.0f}));

  EXPECT_EQ(d.cuLaunchKernel(empty, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), kSuccess);
  d.cuMemFree_v2(buf);
  d.cuModuleUnload(m);
}

TEST(SimdeviceLaunchKernels, BadLaunchesAreRefusedBeforeRunning) {
  SimDriver d;
  d.init_and_bind();
  CUmodule m = d.load("test_kernels");
  CUfunction fill = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&fill, m, "fill_u32"), kSuccess);
  CUdeviceptr buf = 0;
  ASSERT_EQ(d.cuMemAlloc_v2(&buf, 4), kSuccess);
  // The buffer holds 9 and the refused launches ask for 1, so a launch that ran despite its error
  // would be visible in the final read.
  ASSERT_EQ(d.cuMemsetD32_v2(buf, 9, 1), kSuccess);
  uint32_t value = 1, n = 1;
  void* params[] = {&buf, &value, &n};
  void* missing[] = {&buf, nullptr, &n};
  void* extra[] = {nullptr};
  auto bogus = reinterpret_cast<CUfunction>(uintptr_t{0x999});
  // Apart from its stated defect each launch is one that could run. The block of 1024 by 2 stays
  // within the width limit and fails on the product: 2048 threads exceed the 1024 a block may
  // have.
  struct {
    const char* what;
    CUresult expected, got;
  } cases[] = {
      {"zero grid", kInvalidValue, d.cuLaunchKernel(fill, 0, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr)},
      {"zero block", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1, 0, 1, 0, nullptr, params, nullptr)},
      {"block of 2048 threads", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1024, 2, 1, 0, nullptr, params, nullptr)},
      {"block z of 65", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 65, 0, nullptr, params, nullptr)},
      {"grid y of 65536", kInvalidValue, d.cuLaunchKernel(fill, 1, 65536, 1, 1, 1, 1, 0, nullptr, params, nullptr)},
      {"too much shared memory", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 1 << 20, nullptr, params, nullptr)},
      {"no parameters", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr)},
      {"a null parameter", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, missing, nullptr)},
      {"params and extra", kInvalidValue, d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, params, extra)},
      {"unknown function", kInvalidHandle, d.cuLaunchKernel(bogus, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr)},
      {"unknown stream", kInvalidHandle,
       d.cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, reinterpret_cast<CUstream>(uintptr_t{0x5555}), params, nullptr)},
  };
  for (auto c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  uint32_t v = 0;
  ASSERT_EQ(d.cuMemcpyDtoH_v2(&v, buf, 4), kSuccess);
  EXPECT_EQ(v, 9u);  // nothing ran
  d.cuMemFree_v2(buf);
  d.cuModuleUnload(m);
}

TEST(SimdeviceLaunchKernels, FunctionAttributes) {
  SimDriver d;
  d.init_and_bind();
  CUmodule m = d.load("test_kernels");
  CUfunction f = nullptr;
  ASSERT_EQ(d.cuModuleGetFunction(&f, m, "empty_kernel"), kSuccess);
  int v = 0;
  ASSERT_EQ(d.cuFuncGetAttribute(&v, 0, f), kSuccess);
  EXPECT_EQ(v, 1024);
  // Raises the function's limit on dynamic shared memory. The launch below asks for exactly 65536
  // bytes, which is above the default of 49152 and would be refused without this call.
  ASSERT_EQ(d.cuFuncSetAttribute(f, 8, 65536), kSuccess);
  ASSERT_EQ(d.cuFuncGetAttribute(&v, 8, f), kSuccess);
  EXPECT_EQ(v, 65536);
  EXPECT_EQ(d.cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 65536, nullptr, nullptr, nullptr), kSuccess);
  EXPECT_EQ(d.cuFuncSetAttribute(f, 0, 5), kInvalidValue);  // read-only
  EXPECT_EQ(d.cuFuncGetAttribute(&v, 99, f), kInvalidValue);
  EXPECT_EQ(d.cuFuncSetCacheConfig(f, 2), kSuccess);
  EXPECT_EQ(d.cuFuncSetCacheConfig(f, 9), kInvalidValue);
  ASSERT_EQ(d.cuModuleUnload(m), kSuccess);
  EXPECT_EQ(d.cuFuncGetAttribute(&v, 0, f), kInvalidHandle);
}

// Runs finalize_kernel of `module_name` on the given fuel; returns
// {aux, verdict}.
std::pair<uint64_t, uint64_t> finalize(SimDriver& d, CUmodule m, uint64_t fuel) {
  CUfunction fin = nullptr;
  // Checks use EXPECT because ASSERT returns void and cannot be used in a function with a result.
  // After a failure the helper therefore carries on and still frees its buffers.
  EXPECT_EQ(d.cuModuleGetFunction(&fin, m, "finalize_kernel"), kSuccess);
  CUdeviceptr bufs[3] = {};
  // The buffers are, in order, fuel, aux and verdict. They are cleared first so that a kernel that
  // writes nothing yields 0 and not leftover memory.
  for (auto& b : bufs) {
    EXPECT_EQ(d.cuMemAllocAsync(&b, 8, nullptr), kSuccess);
    EXPECT_EQ(d.cuMemsetD8Async(b, 0, 8, nullptr), kSuccess);
  }
  EXPECT_EQ(d.cuMemcpyHtoDAsync_v2(bufs[0], &fuel, 8, nullptr), kSuccess);
  void* params[] = {&bufs[0], &bufs[1], &bufs[2]};
  EXPECT_EQ(d.cuLaunchKernel(fin, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), kSuccess);
  uint64_t aux = 0, verdict = 0;
  // The results are copied out before the buffers are released below; all of this goes through the
  // default stream, which keeps the order.
  EXPECT_EQ(d.cuMemcpyDtoHAsync_v2(&aux, bufs[1], 8, nullptr), kSuccess);
  EXPECT_EQ(d.cuMemcpyDtoHAsync_v2(&verdict, bufs[2], 8, nullptr), kSuccess);
  for (auto b : bufs) d.cuMemFreeAsync(b, nullptr);
  return {aux, verdict};
}

TEST(SimdeviceFinalize, TestModulesGiveFixedVerdicts) {
  SimDriver d;
  d.init_and_bind();
  CUmodule zero = d.load("test_kernels");
  CUmodule one = d.load("finalize_verdict_one");
  CUmodule none = d.load("no_finalize");
  EXPECT_EQ(finalize(d, zero, 123), std::make_pair(uint64_t{123}, uint64_t{0}));
  EXPECT_EQ(finalize(d, one, 123).second, 1u);
  CUfunction f = nullptr;
  // A module without this kernel still loads and serves its other kernels, so its absence is
  // reported at lookup and not at load.
  EXPECT_EQ(d.cuModuleGetFunction(&f, none, "finalize_kernel"), kNotFound);
  EXPECT_EQ(d.cuModuleGetFunction(&f, none, "fill_u32"), kSuccess);
  EXPECT_EQ(d.ledger().allocations, 0u);
}

// The challenge module's finalize_kernel adds fuel + 1 per launch to the
// global gpu_fuel_total (saturating), hands the total back in aux, and
// answers out of fuel once the total passes gpu_fuel_budget.
TEST(SimdeviceFinalize, ChallengeModuleKeepsARunningTotalAgainstItsBudget) {
  SimDriver d;
  d.init_and_bind();
  CUmodule m = d.load("vector_search");
  auto global = [&](const char* name) {
    CUdeviceptr p = 0;
    size_t size = 0;
    EXPECT_EQ(d.cuModuleGetGlobal_v2(&p, &size, m, name), kSuccess) << name;
    EXPECT_EQ(size, 8u) << name;
    return p;
  };
  const CUdeviceptr budget = global("gpu_fuel_budget");
  const CUdeviceptr total = global("gpu_fuel_total");
  auto store = [&](CUdeviceptr p, uint64_t v) { ASSERT_EQ(d.cuMemcpyHtoD_v2(p, &v, 8), kSuccess); };
  auto load = [&](CUdeviceptr p) {
    uint64_t v = 0;
    EXPECT_EQ(d.cuMemcpyDtoH_v2(&v, p, 8), kSuccess);
    return v;
  };
  // The verdict turns to 1 when the total is greater than the budget, and no 64-bit total is
  // greater than this one.
  EXPECT_EQ(load(budget), UINT64_MAX);  // unlimited by default
  EXPECT_EQ(load(total), 0u);
  // The largest fuel saturates the total, which an unlimited budget allows.
  EXPECT_EQ(finalize(d, m, UINT64_MAX), std::make_pair(UINT64_MAX, uint64_t{0}));

  struct Step {
    uint64_t total_before;  // stored before the launch
    uint64_t fuel;
    uint64_t total_after, verdict;
  } steps[] = {
      {0, 0, 1, 0},
      {1, 998, 1000, 0},  // exactly the budget: still within
      {1000, 0, 1001, 1},
      {0, 1000, 1001, 1},
      {UINT64_MAX - 5, 10, UINT64_MAX, 1},  // saturates instead of wrapping
      {5, UINT64_MAX, UINT64_MAX, 1},       // fuel + 1 wraps to 0: saturates too
  };
  store(budget, 1000);
  for (const Step& s : steps) {
    // Storing the total first makes the steps independent of one another. In the second step 1 +
    // 998 + 1 = 1000 equals the budget and passes; in the third 1000 + 0 + 1 = 1001 does not.
    store(total, s.total_before);
    auto [aux, verdict] = finalize(d, m, s.fuel);
    EXPECT_EQ(aux, s.total_after) << "total " << s.total_before << " + fuel " << s.fuel << " + 1";
    EXPECT_EQ(verdict, s.verdict) << "total " << s.total_before << " + fuel " << s.fuel
                                  << " + 1 against budget 1000";
    // The global must agree with the value handed back in aux, since the next launch continues
    // from the global.
    EXPECT_EQ(load(total), s.total_after);
  }
  // Without resets the launches add up: 3 + 1, then 4 + 997 > 1000.
  store(total, 0);
  EXPECT_EQ(finalize(d, m, 2), std::make_pair(uint64_t{3}, uint64_t{0}));
  EXPECT_EQ(finalize(d, m, 0), std::make_pair(uint64_t{4}, uint64_t{0}));
  EXPECT_EQ(finalize(d, m, 996), std::make_pair(uint64_t{1001}, uint64_t{1}));
}

// ---- Test controls ----------------------------------------------------------------

TEST(SimdeviceControls, FaultsFireOnTheChosenCallsAndDoNothingElse) {
  SimDriver d;
  d.init_and_bind();
  // The second argument picks the call that fails, counted from here: with 2 the first allocation
  // succeeds, the second fails and the third succeeds. A count of 0, used further down, makes all
  // calls fail until the fault is cleared.
  ASSERT_EQ(d.simdevice_fail_call("cuMemAlloc_v2", 2, kOutOfMemory), 0);
  CUdeviceptr p[4] = {};
  EXPECT_EQ(d.cuMemAlloc_v2(&p[0], 8), kSuccess);
  EXPECT_EQ(d.cuMemAlloc_v2(&p[1], 8), kOutOfMemory);
  // The injected failure happens without the real work, so the output is still 0 and the ledger
  // below counts two allocations, not three.
  EXPECT_EQ(p[1], 0u);
  EXPECT_EQ(d.cuMemAlloc_v2(&p[2], 8), kSuccess);  // used up
  EXPECT_EQ(d.ledger().allocations, 2u);

  ASSERT_EQ(d.simdevice_fail_call("cuEventQuery", 0, kNotReady), 0);
  CUevent e = nullptr;
  ASSERT_EQ(d.cuEventCreate(&e, 2), kSuccess);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.cuEventQuery(e), kNotReady) << "call " << i;
  d.simdevice_clear_faults("cuEventQuery");
  EXPECT_EQ(d.cuEventQuery(e), kSuccess);

  // A fault on one entry point leaves the others alone; clearing all works.
  ASSERT_EQ(d.simdevice_fail_call("cuLaunchKernel", 0, kLaunchFailed), 0);
  ASSERT_EQ(d.simdevice_fail_call("cuEventDestroy_v2", 1, kInvalidHandle), 0);
  EXPECT_EQ(d.cuEventDestroy_v2(e), kInvalidHandle);
  EXPECT_EQ(d.ledger().events, 1u);  // the failed destroy destroyed nothing
  d.simdevice_clear_faults(nullptr);
  EXPECT_EQ(d.cuEventDestroy_v2(e), kSuccess);

  // An unknown name, a null name and a status of 0 are refused with -1. A fault with status 0
  // would report success for a call that did nothing.
  EXPECT_EQ(d.simdevice_fail_call("cuNoSuchCall", 1, 1), -1);
  EXPECT_EQ(d.simdevice_fail_call("cuInit", 1, 0), -1);
  EXPECT_EQ(d.simdevice_fail_call(nullptr, 1, 1), -1);
  d.cuMemFree_v2(p[0]);
  d.cuMemFree_v2(p[2]);
}

TEST(SimdeviceControls, FaultsCanFailEntryPointsBeforeInit) {
  SimDriver d;
  ASSERT_EQ(d.simdevice_fail_call("cuInit", 1, kNoDevice), 0);
  // The fault is consulted although the driver is not initialised yet. It is used up by this call,
  // so the second attempt initialises normally.
  EXPECT_EQ(d.cuInit(0), kNoDevice);
  EXPECT_EQ(d.cuInit(0), kSuccess);
}

TEST(SimdeviceControls, CallLogRecordsNamesAndFirstArgumentsInOrder) {
  SimDriver d;
  d.cuInit(0);  // not logged: the log starts disabled
  EXPECT_EQ(d.simdevice_call_log_size(), 0u);
  d.simdevice_call_log_enable(1);
  CUcontext ctx = nullptr;
  d.cuDevicePrimaryCtxRetain(&ctx, 0);
  d.cuCtxSetCurrent(ctx);
  ASSERT_EQ(d.simdevice_fail_call("cuStreamCreate", 1, kOutOfMemory), 0);
  CUstream s = nullptr;
  d.cuStreamCreate(&s, 1);  // failed calls are logged too
  d.cuCtxSynchronize();
  // The four entries are the driver calls made since the log was enabled. The call that armed the
  // fault is a control and is not logged.
  ASSERT_EQ(d.simdevice_call_log_size(), 4u);
  EXPECT_STREQ(d.simdevice_call_log_name(0), "cuDevicePrimaryCtxRetain");
  // The log keeps the first argument as a plain number. Here that is the address of the local
  // variable ctx, while for cuCtxSetCurrent it is the context handle itself.
  EXPECT_EQ(d.simdevice_call_log_arg(0), reinterpret_cast<uintptr_t>(&ctx));
  EXPECT_STREQ(d.simdevice_call_log_name(1), "cuCtxSetCurrent");
  EXPECT_EQ(d.simdevice_call_log_arg(1), reinterpret_cast<uintptr_t>(ctx));
  EXPECT_STREQ(d.simdevice_call_log_name(2), "cuStreamCreate");
  EXPECT_STREQ(d.simdevice_call_log_name(3), "cuCtxSynchronize");
  EXPECT_EQ(d.simdevice_call_log_arg(3), 0u);
  // Index 4 is one past the last entry and gives null, so a reader can stop there.
  EXPECT_EQ(d.simdevice_call_log_name(4), nullptr);
  EXPECT_EQ(d.simdevice_call_log_count("cuCtxSetCurrent"), 1u);
  EXPECT_EQ(d.simdevice_call_log_count("cuMemAlloc_v2"), 0u);

  d.simdevice_call_log_clear();
  EXPECT_EQ(d.simdevice_call_log_size(), 0u);
  d.simdevice_call_log_enable(0);
  d.cuCtxSynchronize();
  EXPECT_EQ(d.simdevice_call_log_size(), 0u);
}

// The log and the faults act together and apart, whichever of them is
// switched on or used up first, and whichever thread armed them.
TEST(SimdeviceControls, LogAndFaultsStayInEffectIndependently) {
  SimDriver d;
  d.init_and_bind();
  CUcontext current = nullptr;

  // A one-shot fault used up while the log is on: the log goes on.
  d.simdevice_call_log_enable(1);
  ASSERT_EQ(d.simdevice_fail_call("cuCtxGetCurrent", 1, kNotReady), 0);
  EXPECT_EQ(d.cuCtxGetCurrent(&current), kNotReady);
  EXPECT_EQ(d.cuCtxGetCurrent(&current), kSuccess);
  // Both calls are counted, the one that failed by the fault and the one that went through.
  EXPECT_EQ(d.simdevice_call_log_count("cuCtxGetCurrent"), 2u);

  // The log switched off while an every-call fault is armed: it still fires.
  ASSERT_EQ(d.simdevice_fail_call("cuCtxSynchronize", 0, kLaunchFailed), 0);
  d.simdevice_call_log_enable(0);
  EXPECT_EQ(d.cuCtxSynchronize(), kLaunchFailed);
  EXPECT_EQ(d.cuCtxSynchronize(), kLaunchFailed);
  // The two entries are the cuCtxGetCurrent calls from before. Switching the log off keeps what it
  // holds but adds nothing.
  EXPECT_EQ(d.simdevice_call_log_size(), 2u);  // nothing logged while off

  // Clearing the last fault with the log off leaves calls untouched.
  d.simdevice_clear_faults("cuCtxSynchronize");
  EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);

  // A fault armed by another thread fires on this thread's next call.
  std::thread([&] { d.simdevice_fail_call("cuCtxSynchronize", 1, kOutOfMemory); }).join();
  EXPECT_EQ(d.cuCtxSynchronize(), kOutOfMemory);
  EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);

  // Resetting the controls disarms everything and stops the log.
  d.simdevice_call_log_enable(1);
  ASSERT_EQ(d.simdevice_fail_call("cuCtxSynchronize", 0, kLaunchFailed), 0);
  d.simdevice_reset_controls();
  EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);
  // The two older entries are gone as well, so the reset empties the log besides stopping it.
  // Switching it on again starts from an empty log, hence exactly 1 entry at the end.
  EXPECT_EQ(d.simdevice_call_log_size(), 0u);
  d.simdevice_call_log_enable(1);
  EXPECT_EQ(d.cuCtxSynchronize(), kSuccess);
  EXPECT_EQ(d.simdevice_call_log_size(), 1u);
}

// Freed device memory is refused by every later call, however soon its
// block is handed out again, and the ledger counts only live memory.
TEST(SimdeviceMemory, FreedSmallBuffersAreRefusedAndReusedSafely) {
  SimDriver d;
  d.init_and_bind();
  // Repeating the cycle gives the allocator the chance to hand back blocks freed in earlier
  // rounds, where a stale record of an old buffer would show up as a wrong status or ledger count.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CUdeviceptr a = 0;
    ASSERT_EQ(d.cuMemAlloc_v2(&a, 8), kSuccess);
    ASSERT_EQ(d.cuMemsetD8_v2(a, 0x5a, 8), kSuccess);
    ASSERT_EQ(d.cuMemFree_v2(a), kSuccess);
    EXPECT_EQ(d.cuMemsetD8_v2(a, 0, 8), kInvalidValue);
    unsigned char host[8] = {};
    EXPECT_EQ(d.cuMemcpyDtoH_v2(host, a, 8), kInvalidValue);
    EXPECT_EQ(d.cuMemFree_v2(a), kInvalidValue);  // not twice
    EXPECT_EQ(d.ledger().allocations, 0u);
    EXPECT_EQ(d.ledger().allocation_bytes, 0u);

    // Two live buffers never share memory, whatever blocks they reuse.
    CUdeviceptr b = 0;
    CUdeviceptr c = 0;
    ASSERT_EQ(d.cuMemAlloc_v2(&b, 8), kSuccess);
    ASSERT_EQ(d.cuMemAlloc_v2(&c, 200), kSuccess);
    EXPECT_NE(b, c);
    ASSERT_EQ(d.cuMemsetD8_v2(b, 1, 8), kSuccess);
    ASSERT_EQ(d.cuMemsetD8_v2(c, 2, 200), kSuccess);
    ASSERT_EQ(d.cuMemcpyDtoH_v2(host, b, 8), kSuccess);
    for (unsigned char byte : host) EXPECT_EQ(byte, 1);
    // 8 + 200 = 208: a reused block counts with the size now requested, not with that of its
    // earlier use.
    EXPECT_EQ(d.ledger().allocation_bytes, 208u);
    ASSERT_EQ(d.cuMemFree_v2(c), kSuccess);
    ASSERT_EQ(d.cuMemFree_v2(b), kSuccess);
  }
}

// Allocations are found by any address inside them however they were made
// and freed: many of assorted sizes, freed in a shuffled order, each step
// checked against the set of live buffers (first byte, last byte, one past
// the end), with page-locked host blocks the same way.
TEST(SimdeviceMemory, ManyAllocationsFreedInAnyOrderAreFoundByEveryAddressInside) {
  SimDriver d;
  d.init_and_bind();
  // The fixed seed repeats the same sizes and orders in every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  struct Live {
    CUdeviceptr base;
    size_t bytes;
  };
  std::vector<Live> live;
  for (int i = 0; i < 300; ++i) {
    // A third of the blocks have 1 to 200 bytes and the rest 1 to 5000, which mixes small and
    // larger sizes. The leading 1 keeps the size from being 0, which the plain allocator refuses.
    const size_t bytes = 1 + rng() % (i % 3 == 0 ? 200 : 5000);
    CUdeviceptr p = 0;
    ASSERT_EQ(i % 2 == 0 ? d.cuMemAlloc_v2(&p, bytes) : d.cuMemAllocAsync(&p, bytes, nullptr), kSuccess);
    live.push_back({p, bytes});
  }
  std::vector<Live> freed;
  auto check = [&] {
    size_t total = 0;
    for (const Live& a : live) {
      total += a.bytes;
      // Both ends of the block must resolve to the same base and full size. For a block of one
      // byte the two addresses coincide.
      for (CUdeviceptr at : {a.base, a.base + a.bytes - 1}) {
        CUdeviceptr base = 0;
        size_t size = 0;
        ASSERT_EQ(d.cuMemGetAddressRange_v2(&base, &size, at), kSuccess);
        EXPECT_EQ(base, a.base);
        EXPECT_EQ(size, a.bytes);
      }
      unsigned char byte = 7;
      EXPECT_EQ(d.cuMemcpyHtoD_v2(a.base + a.bytes - 1, &byte, 1), kSuccess);
      // One byte more than the block holds is refused as a whole, even if another live block
      // follows directly in memory.
      EXPECT_EQ(d.cuMemsetD8_v2(a.base, 0, a.bytes + 1), kInvalidValue);
    }
    for (const Live& a : freed) {
      // Unless the block went to a newer allocation.
      CUdeviceptr base = 0;
      size_t size = 0;
      // A lookup may succeed here because the address now belongs to a newer block. It must not
      // succeed because some block merely ends at this address: a block at 0x1000 of 0x40 bytes
      // does not contain 0x1040.
      if (d.cuMemGetAddressRange_v2(&base, &size, a.base) == kSuccess) EXPECT_NE(base + size, a.base);
    }
    EXPECT_EQ(d.ledger().allocations, live.size());
    EXPECT_EQ(d.ledger().allocation_bytes, total);
  };
  check();
  std::shuffle(live.begin(), live.end(), rng);
  while (!live.empty()) {
    const Live gone = live.back();
    live.pop_back();
    // Which call frees a block depends on how many remain and not on how it was made, so after the
    // shuffle blocks from either allocator are released through either call.
    ASSERT_EQ(live.size() % 2 == 0 ? d.cuMemFree_v2(gone.base) : d.cuMemFreeAsync(gone.base, nullptr), kSuccess);
    EXPECT_EQ(d.cuMemFree_v2(gone.base), kInvalidValue);  // a second free
    freed.push_back(gone);
    // The full check visits all live and freed blocks, so it runs at every 50th removal, when 250,
    // 200 and so on down to 0 blocks remain.
    if (live.size() % 50 == 0) check();
  }
  check();

  std::vector<void*> host;
  for (int i = 0; i < 40; ++i) {
    void* p = nullptr;
    ASSERT_EQ(d.cuMemAllocHost_v2(&p, 16 + i * 24), kSuccess);
    host.push_back(p);
  }
  std::shuffle(host.begin(), host.end(), rng);
  for (size_t i = 0; i < host.size(); ++i) {
    // The smallest host block has 16 bytes, so an offset of 8 lies inside each of them. The
    // refused call must leave the block in place for the proper free that follows.
    EXPECT_EQ(d.cuMemFreeHost(static_cast<char*>(host[i]) + 8), kInvalidValue);  // inside, not the start
    ASSERT_EQ(d.cuMemFreeHost(host[i]), kSuccess);
    EXPECT_EQ(d.ledger().host_allocations, host.size() - i - 1);
  }
}

}  // namespace
}  // namespace simdevice_test

namespace simdevice_test {
namespace {

// Random damage to a real module through the driver: every damaged image
// is refused with CUDA_ERROR_INVALID_IMAGE, none reaches the loader.
TEST(SimdeviceModules, DamagedModulesAreRefusedNotLoaded) {
  SimDriver d;
  d.init_and_bind();
  auto good = read_file(kernel_module("test_kernels"));
  // The seed is fixed and printed with the case number. All cases draw from one generator, so
  // reproducing case i means running the loop from the start, not seeding at i.
  const uint64_t seed = 20261220;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    auto bytes = good;
    int changes = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < changes; ++k) {
      // Half of the changes hit the first KiB, where the headers are.
      size_t at = (rng() % 2) ? rng() % 1024 : rng() % bytes.size();
      // The mask runs from 1 to 255; a mask of 0 would leave the byte as it was and count as
      // damage without being any.
      bytes[at] = static_cast<unsigned char>(bytes[at] ^ (1 + rng() % 255));
    }
    CUmodule m = nullptr;
    // ASSERT stops at the first image accepted, before the loop goes on with a damaged module
    // loaded into the process.
    ASSERT_EQ(d.cuModuleLoadData(&m, bytes.data()), kInvalidImage) << "seed " << seed << " case " << i;
  }
  EXPECT_EQ(d.ledger().modules, 0u);
}

}  // namespace
}  // namespace simdevice_test
