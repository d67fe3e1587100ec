// Test support for the GPU layer's tests: the simulated device's controls
// (looked up on the driver the layer opened), a context fixture, and a
// runner for code that must end its process.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/sys/mod.h"
#include "gantry/src/lib/rtsig_fuel.h"
#include "simdevice/include/simdevice/controls.h"

namespace gantry::testing {

// The simulated device's control functions.
struct Sim {
  decltype(&simdevice_fail_call) fail_call;
  decltype(&simdevice_clear_faults) clear_faults;
  decltype(&simdevice_call_log_enable) log_enable;
  decltype(&simdevice_call_log_clear) log_clear;
  decltype(&simdevice_call_log_size) log_size;
  decltype(&simdevice_call_log_name) log_name;
  decltype(&simdevice_call_log_arg) log_arg;
  decltype(&simdevice_call_log_count) log_count;
  decltype(&simdevice_get_ledger) get_ledger;
  decltype(&simdevice_set_attribute) set_attribute;
  decltype(&simdevice_set_device_count) set_device_count;
  decltype(&simdevice_reset_controls) reset;

  // Starts a fresh call log.
  void log() {
    log_clear();
    log_enable(1);
  }
  simdevice_ledger ledger() {
    simdevice_ledger l{};
    get_ledger(&l);
    return l;
  }
};

inline Sim& sim() {
  static Sim s = [] {
    void* h = driver::sys::culib().handle;
    auto get = [h](const char* name) {
      void* p = dlsym(h, name);
      if (p == nullptr) {
        ADD_FAILURE() << "the driver on LD_LIBRARY_PATH is not the simulated device (no " << name
                      << ")";
      }
      return p;
    };
    Sim r{};
    r.fail_call = reinterpret_cast<decltype(r.fail_call)>(get("simdevice_fail_call"));
    r.clear_faults = reinterpret_cast<decltype(r.clear_faults)>(get("simdevice_clear_faults"));
    r.log_enable = reinterpret_cast<decltype(r.log_enable)>(get("simdevice_call_log_enable"));
    r.log_clear = reinterpret_cast<decltype(r.log_clear)>(get("simdevice_call_log_clear"));
    r.log_size = reinterpret_cast<decltype(r.log_size)>(get("simdevice_call_log_size"));
    r.log_name = reinterpret_cast<decltype(r.log_name)>(get("simdevice_call_log_name"));
    r.log_arg = reinterpret_cast<decltype(r.log_arg)>(get("simdevice_call_log_arg"));
    r.log_count = reinterpret_cast<decltype(r.log_count)>(get("simdevice_call_log_count"));
    r.get_ledger = reinterpret_cast<decltype(r.get_ledger)>(get("simdevice_get_ledger"));
    r.set_attribute = reinterpret_cast<decltype(r.set_attribute)>(get("simdevice_set_attribute"));
    r.set_device_count =
        reinterpret_cast<decltype(r.set_device_count)>(get("simdevice_set_device_count"));
    r.reset = reinterpret_cast<decltype(r.reset)>(get("simdevice_reset_controls"));
    return r;
  }();
  return s;
}

inline bool same_ledger(const simdevice_ledger& a, const simdevice_ledger& b) {
  return a.allocations == b.allocations && a.allocation_bytes == b.allocation_bytes &&
         a.events == b.events && a.streams == b.streams && a.modules == b.modules &&
         a.contexts == b.contexts;
}

inline std::string describe(const simdevice_ledger& l) {
  return "allocations=" + std::to_string(l.allocations) + " bytes=" +
         std::to_string(l.allocation_bytes) + " events=" + std::to_string(l.events) +
         " streams=" + std::to_string(l.streams) + " modules=" + std::to_string(l.modules) +
         " contexts=" + std::to_string(l.contexts);
}

inline uint64_t gpu_fuel_used() { return __atomic_load_n(&__gantry_fuel_used, __ATOMIC_RELAXED); }
inline void set_gpu_fuel_used(uint64_t v) {
  __atomic_store_n(&__gantry_fuel_used, v, __ATOMIC_RELAXED);
}
inline uint64_t gpu_device_memory_used() {
  return __atomic_load_n(&__gantry_device_memory_used, __ATOMIC_RELAXED);
}

inline std::string kernel_module(const char* name) {
  return std::string(ZOR_KERNEL_DIR) + "/" + name + ".so";
}

// A context on device 0 with fresh simulator controls; at the end, every
// driver object the test made must be gone again.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)driver::sys::culib();
    sim().reset();
    before_ = sim().ledger();
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made.ok()) << made.error().display();
    ctx = std::move(made.value());
  }
  void TearDown() override {
    ctx.reset();
    sim().reset();
    if (check_ledger_) {
      simdevice_ledger after = sim().ledger();
      EXPECT_TRUE(same_ledger(before_, after))
          << "driver objects left behind: before " << describe(before_) << ", after "
          << describe(after);
    }
  }
  // For tests whose injected faults leave driver objects behind on purpose.
  void skip_ledger_check() { check_ledger_ = false; }

  Arc<CudaContext> ctx;

 private:
  simdevice_ledger before_{};
  bool check_ledger_ = true;
};

// Runs `body` in a forked child whose standard output and error go to a
// pipe; returns the child's wait status and everything it wrote.
struct ChildResult {
  int status = 0;
  std::string output;
};
inline ChildResult run_in_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    body();
    _exit(0);
  }
  close(fds[1]);
  ChildResult r;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace gantry::testing
