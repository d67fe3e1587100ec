/*
 * Turns a library's base name into file names, opens the first one that dlopen accepts and looks
 * up symbols in the result. open_library joins the candidates of its bases into one list and
 * returns the handle that resolve_symbol takes. Both kinds of failure end in a panic, so a caller
 * has no error value to test.
 */
#include "gantry/src/loader/loader.h"

#include <dlfcn.h>

#include "support/panic.h"

namespace gantry::driver::sys {
namespace {

constexpr std::string_view kPrefix = "lib";
constexpr std::string_view kSuffix = ".so";
constexpr std::string_view kWordSize = "64";
constexpr std::string_view kCudaMajor = "12";
constexpr std::string_view kCudaMinor = "6";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::vector<std::string> get_lib_name_candidates(std::string_view base) {
  const std::string stem = cat({kPrefix, base});
  const std::string wide = cat({stem, kWordSize});
  // For "cuda" this gives libcuda.so, libcuda64.so, libcuda64_12.so, libcuda64_126.so,
  // libcuda64_126_0.so, libcuda64_120_6.so, libcuda64_10.so, libcuda64_120_0.so, libcuda64_9.so,
  // then libcuda.so.12, .11, .10 and .1. The order matters because open_library keeps the first
  // name that opens.
  return {
      cat({stem, kSuffix}),
      cat({wide, kSuffix}),
      cat({wide, "_", kCudaMajor, kSuffix}),
      cat({wide, "_", kCudaMajor, kCudaMinor, kSuffix}),
      cat({wide, "_", kCudaMajor, kCudaMinor, "_0", kSuffix}),
      cat({wide, "_", kCudaMajor, "0_", kCudaMinor, kSuffix}),
      cat({wide, "_10", kSuffix}),
      cat({wide, "_", kCudaMajor, "0_0", kSuffix}),
      cat({wide, "_9", kSuffix}),
      cat({stem, kSuffix, ".", kCudaMajor}),
      cat({stem, kSuffix, ".11"}),
      cat({stem, kSuffix, ".10"}),
      cat({stem, kSuffix, ".1"}),
  };
}

void panic_no_lib_found(std::string_view base, const std::vector<std::string>& candidates) {
  std::string msg = "Unable to dynamically load the \"";
  msg.append(base);
  msg.append("\" shared library - searched for library names: [");
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) msg.append(", ");
    msg.push_back('"');
    msg.append(candidates[i]);
    msg.push_back('"');
  }
  msg.append(
      "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the "
      "shared library is present on the system under a different name than one of those listed "
      "above, please open a GitHub issue.");
  zor::panic(std::move(msg));
}

void* open_library(std::initializer_list<std::string_view> bases) {
  std::vector<std::string> names;
  for (std::string_view base : bases) {
    std::vector<std::string> more = get_lib_name_candidates(base);
    names.insert(names.end(), more.begin(), more.end());
  }
  for (const std::string& name : names) {
    // A name with an interior NUL byte cannot be passed to the loader.
    if (name.find('\0') != std::string::npos) continue;
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY)) return handle;
    (void)dlerror();  // a failed candidate is never reported on its own
  }
  // Reads the first element, so `bases` must not be empty.
  panic_no_lib_found(*bases.begin(), names);
}

void* resolve_symbol(void* handle, const char* name) {
  (void)dlerror();
  void* sym = dlsym(handle, name);
  // A null address alone is not a failure, since a symbol may resolve to null. The error state was
  // cleared before dlsym, so a pending error can only come from this lookup; without one, null is
  // returned as the symbol's value.
  if (sym == nullptr) {
    if (const char* err = dlerror()) {
      zor::panic(std::string("Expected symbol in library: ") + err);
    }
  }
  return sym;
}

}  // namespace gantry::driver::sys
