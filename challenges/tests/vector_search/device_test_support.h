// Test support for the challenge library's tests on the simulated device:
// a fixture with the challenge module loaded, module globals, the worker
// count of the device, error-object inspection, and the fault sweep.
//
// The fault sweep runs an operation once with the call log on, then once
// per logged driver call with that call failing (the k-th call of its
// name, and every call of its name), and checks after each run that
//   - the operation returned the injected status as its DriverError, or
//     the failing call was part of a buffer access guard or a release,
//     which never fail towards their caller, no checking operation came
//     after it, and the operation succeeded with the status parked in the
//     context for its next checking operation; after the operation's last
//     call whose error it returns (named by the caller: the last call of
//     that name) only guards and releases run, so a failure there must
//     leave the operation successful;
//   - the device's ledger of live objects is what it was before;
//   - the module's and the stream's reference counts are back;
//   - the context's device-memory count and __gantry_device_memory_used
//     are back.
// A release call that fails leaves its object alive on the device (the
// driver did nothing); the sweep frees such objects itself, by the handle
// the call log recorded, before comparing the ledger.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/sys/mod.h"
#include "gantry/tests/sim.h"
#include "plugin/src/error_object.h"

namespace zor::vector_search::testing {

using gantry::testing::sim;

// The DriverError status an error object carries, if it carries one.
inline std::optional<uint32_t> driver_status(const plugin::OwnedError& error) {
  if (!error) return std::nullopt;
  auto* record = const_cast<abi::ErrorObject*>(error.get());
  const void* payload = record->ops->payload_by_type(record, plugin::kDriverErrorTypeId);
  if (payload == nullptr) return std::nullopt;
  return static_cast<const gantry::DriverError*>(payload)->status();
}

// Sets the worker count of the simulated device's launches.
inline void set_launch_threads(int threads) {
  static auto set = reinterpret_cast<void (*)(int)>(
      dlsym(gantry::driver::sys::culib().handle, "simdevice_set_launch_threads"));
  ASSERT_NE(set, nullptr) << "the driver is not the simulated device";
  set(threads);
}

// A context and the challenge module (lib/kernels/vector_search.so).
class ChallengeTest : public gantry::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    module = load("vector_search");
  }
  void TearDown() override {
    module.reset();
    gantry::testing::set_gpu_fuel_used(0);
    GpuTest::TearDown();
  }

  gantry::Arc<gantry::CudaModule> load(const char* name) {
    auto m = gantry::load_module(ctx, gantry::Ptx::from_file(gantry::testing::kernel_module(name)));
    EXPECT_TRUE(m.ok()) << name << ": " << (m.ok() ? "" : m.error().display());
    return m.ok() ? std::move(m.value()) : gantry::Arc<gantry::CudaModule>();
  }

  // Writes `value` into the module global `name` (its size must match).
  template <class T>
  void set_global(const gantry::Arc<gantry::CudaModule>& m, const char* name, T value) {
    CUdeviceptr ptr = 0;
    size_t bytes = 0;
    ASSERT_EQ(gantry::driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, m->module_handle, name), 0) << name;
    ASSERT_EQ(bytes, sizeof(T)) << name;
    ASSERT_EQ(gantry::driver::sys::cuMemcpyHtoD_v2(ptr, &value, sizeof(T)), 0) << name;
  }

  uint64_t module_refs() const { return module.block()->strong.load(); }

  gantry::Arc<gantry::CudaModule> module;
};

// What an operation under the sweep gave back.
struct Outcome {
  bool ok = false;
  std::optional<uint32_t> driver_status;  // of the error, if it was a DriverError
  std::string text;                       // display form of the error
};

inline Outcome outcome_of(const plugin::OwnedError* error) {
  if (error == nullptr) return Outcome{true, std::nullopt, ""};
  return Outcome{false, driver_status(*error), error->display()};
}

// Calls whose failure leaves the object they would release alive.
inline bool is_release_call(std::string_view name) {
  return name == "cuMemFreeAsync" || name == "cuMemFree_v2" || name == "cuEventDestroy_v2" ||
         name == "cuStreamDestroy_v2" || name == "cuModuleUnload";
}

// Frees the object a failed release call left behind, by its logged handle.
inline void free_left_behind(std::string_view name, uint64_t handle) {
  namespace sys = gantry::driver::sys;
  if (name == "cuMemFreeAsync" || name == "cuMemFree_v2") {
    EXPECT_EQ(sys::cuMemFree_v2(static_cast<CUdeviceptr>(handle)), 0) << name;
  } else if (name == "cuEventDestroy_v2") {
    EXPECT_EQ(sys::cuEventDestroy_v2(reinterpret_cast<CUevent>(handle)), 0) << name;
  } else if (name == "cuStreamDestroy_v2") {
    EXPECT_EQ(sys::cuStreamDestroy_v2(reinterpret_cast<CUstream>(handle)), 0) << name;
  } else if (name == "cuModuleUnload") {
    EXPECT_EQ(sys::cuModuleUnload(reinterpret_cast<CUmodule>(handle)), 0) << name;
  }
}

// A fault the operation absorbs by design (say, a failed lookup of
// "finalize_kernel", which switches the fuel protocol off for one launch):
// given the call's name, its occurrence (1-based) and whether every call
// of the name fails, true when the operation is meant to succeed anyway.
using AbsorbedFault = std::function<bool(std::string_view name, size_t occurrence, bool every_call)>;

struct SweepFigures {
  size_t calls = 0;        // driver calls the operation makes
  size_t single = 0;       // runs with one call failing
  size_t persistent = 0;   // runs with every call of one name failing
  size_t absorbed = 0;     // runs that succeeded by design
  size_t parked = 0;       // runs that succeeded with the error parked
};

inline constexpr int kInjectedStatus = 719;  // CUDA_ERROR_LAUNCH_FAILED

// Runs the sweep described at the top of this file over `operation`.
// `last_returned` names the operation's last call whose failure it returns.
inline SweepFigures sweep_faults(const std::function<Outcome()>& operation, const gantry::Arc<gantry::CudaContext>& ctx,
                                 const gantry::Arc<gantry::CudaModule>& module,
                                 const gantry::Arc<gantry::CudaStream>& stream, std::string_view last_returned,
                                 const AbsorbedFault& absorbed = {}) {
  SweepFigures figures;
  sim().log();
  const Outcome clean = operation();
  sim().log_enable(0);
  EXPECT_TRUE(clean.ok) << "the operation must succeed without faults: " << clean.text;
  std::vector<std::string> calls;
  for (size_t i = 0; i < sim().log_size(); ++i) calls.emplace_back(sim().log_name(i));
  figures.calls = calls.size();
  size_t releases_from = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == last_returned) releases_from = i + 1;
  }
  EXPECT_LT(releases_from, calls.size() + 1) << last_returned << " is one of the operation's calls";

  for (const bool every_call : {false, true}) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const std::string& name = calls[i];
      size_t occurrence = 0;
      for (size_t j = 0; j <= i; ++j) occurrence += calls[j] == name ? 1 : 0;
      if (every_call && occurrence > 1) continue;  // the same run as for the first
      const std::string where = name + " #" + std::to_string(occurrence) + (every_call ? " (every call)" : "");
      SCOPED_TRACE(where);

      const simdevice_ledger before = sim().ledger();
      const uint64_t module_refs = module.block()->strong.load();
      const uint64_t stream_refs = stream.block()->strong.load();
      const uint64_t context_bytes = ctx->get_device_memory_usage();
      const uint64_t counter_bytes = gantry::testing::gpu_device_memory_used();

      sim().log();
      EXPECT_EQ(sim().fail_call(name.c_str(), every_call ? 0 : occurrence, kInjectedStatus), 0);
      const Outcome got = operation();
      sim().clear_faults(nullptr);
      sim().log_enable(0);
      const uint32_t parked = ctx->pending_error.exchange(0);

      if (!every_call) {
        EXPECT_GE(sim().log_count(name.c_str()), occurrence) << "the faulty call was made";
      }
      if (absorbed && absorbed(name, occurrence, every_call)) {
        EXPECT_TRUE(got.ok) << got.text;
        ++figures.absorbed;
      } else if (got.ok || i >= releases_from) {
        // A guard or a release parked the error and no checking operation
        // came after it; after the last returned call nothing else may run.
        EXPECT_TRUE(got.ok) << "a release fails no operation: " << got.text;
        EXPECT_EQ(parked, static_cast<uint32_t>(kInjectedStatus)) << "the error is parked, not lost";
        ++figures.parked;
      } else {
        EXPECT_EQ(got.driver_status, std::optional<uint32_t>(kInjectedStatus)) << got.text;
      }
      (every_call ? figures.persistent : figures.single) += 1;

      // Objects whose release call failed are still alive on the device.
      if (is_release_call(name)) {
        size_t seen = 0;
        for (size_t j = 0; j < sim().log_size(); ++j) {
          if (name != sim().log_name(j)) continue;
          ++seen;
          if (every_call || seen == occurrence) free_left_behind(name, sim().log_arg(j));
        }
      }
      (void)ctx->check_err();

      const simdevice_ledger after = sim().ledger();
      EXPECT_TRUE(gantry::testing::same_ledger(before, after))
          << "left behind: before " << gantry::testing::describe(before) << ", after "
          << gantry::testing::describe(after);
      EXPECT_EQ(module.block()->strong.load(), module_refs);
      EXPECT_EQ(stream.block()->strong.load(), stream_refs);
      EXPECT_EQ(ctx->get_device_memory_usage(), context_bytes);
      EXPECT_EQ(gantry::testing::gpu_device_memory_used(), counter_bytes);
    }
  }
  return figures;
}

}  // namespace zor::vector_search::testing
