// The controls of a recording stand-in (recording_stub.h), for the tests
// that run against one: looked up with dlsym in the library the layer
// opened, so a test that finds another library there (NVIDIA's, say) fails
// with a message naming the missing control.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gantry::testing {

class StubControls {
 public:
  // `library` names the stand-in in failure messages ("cuBLAS").
  StubControls(void* handle, const char* library) : handle_(handle), library_(library) {
    calls = control<int(const char*)>("zor_stub_calls");
    last_arg = control<uint64_t(const char*, int)>("zor_stub_last_arg");
    set_status = control<void(const char*, int)>("zor_stub_set_status");
    reset = control<void()>("zor_stub_reset");
    log_size = control<int()>("zor_stub_log_size");
    log_name = control<const char*(int)>("zor_stub_log_name");
    log_arg = control<uint64_t(int, int)>("zor_stub_log_arg");
  }

  // A control of this stand-in, the shared ones above or its own.
  template <class F>
  F* control(const char* name) const {
    void* p = dlsym(handle_, name);
    if (p == nullptr) ADD_FAILURE() << "the " << library_ << " on LD_LIBRARY_PATH is not the test stub (no " << name << ")";
    return reinterpret_cast<F*>(p);
  }

  // The names of the logged calls, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < log_size(); ++i) out.push_back(log_name(i));
    return out;
  }

  int (*calls)(const char* name) = nullptr;
  uint64_t (*last_arg)(const char* name, int i) = nullptr;
  void (*set_status)(const char* name, int status) = nullptr;
  void (*reset)() = nullptr;
  int (*log_size)() = nullptr;
  const char* (*log_name)(int i) = nullptr;
  uint64_t (*log_arg)(int i, int j) = nullptr;

 private:
  void* handle_;
  const char* library_;
};

}  // namespace gantry::testing
