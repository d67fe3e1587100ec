// Helpers of the GPU layer's tests that need no device: the message of a
// panic, and whether one of NVIDIA's libraries can be opened here.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "gantry/src/loader/loader.h"
#include "support/panic.h"

namespace gantry::testing {

// The message of the panic that `f` raises, or "<no panic>".
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const zor::Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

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
