// Helpers of the GPU layer's tests that need no device: the message of a
// panic, and whether one of NVIDIA's libraries can be opened here.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "gantry/src/loader/loader.h"
#include "support/tests/panic_message.h"

namespace gantry::testing {

using zor::testing::panic_message;

// True when a candidate name of `base` ("cublasLt") opens.
inline bool library_on_loader_path(std::string_view base) {
  for (const std::string& name : driver::sys::get_lib_name_candidates(base)) {
    if (void* h = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(h);
      return true;
    }
  }
  return false;
}

}  // namespace gantry::testing
