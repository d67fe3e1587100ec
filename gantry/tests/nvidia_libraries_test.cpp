// The binding tables against NVIDIA's real libraries, where installed: each
// table resolves completely, and a metered cuBLAS call on the real library
// is rejected but still charged. Skips when the libraries are absent.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/cublaslt/sys/mod.h"
#include "gantry/src/curand/sys/mod.h"
#include "gantry/src/loader/loader.h"
#include "gantry/src/driver/sys/mod.h"
#include "gantry/src/lib/rtsig_fuel.h"
#include "gantry/src/nvrtc/sys/mod.h"
#include "gantry/src/runtime/sys/mod.h"
#include "support/panic.h"

namespace gantry {
namespace {

// Every slot of a table is filled (no entry point resolved to null).
template <class Lib>
size_t count_null_slots(const Lib& lib) {
  size_t nulls = 0;
  // The count skips the table's first pointer-sized member and reads everything after it as a
  // plain array of function pointers. A member of another size, or padding, would throw the slots
  // out of step.
  const auto* first = reinterpret_cast<const unsigned char*>(&lib) + sizeof(void*);
  const size_t slots = (sizeof(Lib) - sizeof(void*)) / sizeof(void (*)());
  for (size_t i = 0; i < slots; ++i) {
    void* p = nullptr;
    // Copying the bytes reads a function pointer's slot as a void* without breaking the aliasing
    // rules.
    std::memcpy(&p, first + i * sizeof(void*), sizeof p);
    if (p == nullptr) ++nulls;
  }
  return nulls;
}

struct TableCase {
  const char* file;  // under ZOR_CUDA_LIB_DIR
  // Takes a dlopen handle and returns the number of null slots; a plain count lets tables of
  // unrelated types share one list.
  std::function<size_t(void*)> resolve;
};

TEST(NvidiaLibraries, EveryTableResolvesCompletely) {
  const std::vector<TableCase> cases = {
      {"stubs/libcuda.so", [](void* h) { return count_null_slots(driver::sys::from_library(h)); }},
      {"libcublas.so", [](void* h) { return count_null_slots(cublas::sys::from_library(h)); }},
      {"libcublasLt.so", [](void* h) { return count_null_slots(cublaslt::sys::from_library(h)); }},
      {"libcurand.so", [](void* h) { return count_null_slots(curand::sys::from_library(h)); }},
      {"libnvrtc.so", [](void* h) { return count_null_slots(nvrtc::sys::from_library(h)); }},
      {"libcudart.so", [](void* h) { return count_null_slots(runtime::sys::from_library(h)); }},
  };
  // Counts libraries that were opened, whether or not their checks passed, so the test is skipped
  // only when nothing was examined.
  int checked = 0;
  for (const TableCase& c : cases) {
    const std::string path = std::string(ZOR_CUDA_LIB_DIR) + "/" + c.file;
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) continue;
    void* h = dlopen(path.c_str(), RTLD_LAZY);
    if (h == nullptr) {
      // E.g. x86-64 libraries seen from an aarch64 build under emulation.
      std::printf("skipped %s: %s\n", path.c_str(), dlerror());
      continue;
    }
    // Caught here so that a panic for one library does not stop the others from being checked.
    try {
      EXPECT_EQ(c.resolve(h), 0u);
    } catch (const zor::Panic& p) {
      ADD_FAILURE() << p.message();
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "NVIDIA's libraries are not installed under " << ZOR_CUDA_LIB_DIR;
}

bool library_available(const char* base) {
  for (const std::string& name : driver::sys::get_lib_name_candidates(base)) {
    if (void* h = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(h);
      return true;
    }
  }
  return false;
}

TEST(NvidiaLibraries, RealCublasRejectsANullHandleAndTheCallIsStillCharged) {
  if (!library_available("cublas")) GTEST_SKIP() << "cuBLAS is not on the loader path";
  (void)RTSigFuel::take_fuel_used();
  const uint64_t sig = __atomic_load_n(&__gantry_runtime_signature, __ATOMIC_RELAXED);
  float f = 0;
  // The null handle makes the library refuse the call before it reads a matrix, so one float can
  // stand in for all the operands.
  const int status = cublas::sys::cublasSgemm_v2(nullptr, 0, 0, 10, 20, 30, &f, &f, 10, &f, 30, &f, &f, 10);
  EXPECT_NE(status, 0);
  // The dimensions multiply to 10 * 20 * 30 = 6000, and the expected charge is five times that.
  // The counter was drained before the call, so earlier charges are not included.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 30000u);
  EXPECT_NE(__atomic_load_n(&__gantry_runtime_signature, __ATOMIC_RELAXED), sig);
  EXPECT_TRUE(cublas::sys::is_loaded());
  // Resolving cuRAND's table from a handle, as the test above does, must not count as loading it.
  EXPECT_FALSE(curand::sys::is_loaded()) << "opening cuBLAS must not open cuRAND";
}

}  // namespace
}  // namespace gantry
