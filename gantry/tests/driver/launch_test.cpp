// Modules, kernel lookup, the launch builder and the metered launch.
#include "gantry/src/driver/safe/launch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "gantry/src/driver/sys/mod.h"
#include "gantry/tests/sim.h"
#include "support/panic.h"

namespace gantry {
namespace {

using testing::gpu_fuel_used;
using testing::GpuTest;
using testing::kernel_module;
using testing::set_gpu_fuel_used;
using testing::sim;

// Shared helpers for loading modules, looking up kernels and launching fill_u32. A helper that
// fails records a non-fatal EXPECT failure and returns an empty or default value, because gtest's
// ASSERT macros can't be used in functions that return something. A test therefore goes on running
// after a failed load, and its own assertions have to stop it.
class LaunchTest : public GpuTest {
 protected:
  Arc<CudaModule> load(const char* name) {
    auto m = load_module(ctx, Ptx::from_file(kernel_module(name)));
    EXPECT_TRUE(m.ok()) << name << ": " << (m.ok() ? "" : m.error().display());
    return m.ok() ? std::move(m.value()) : Arc<CudaModule>();
  }
  CudaFunction function(const Arc<CudaModule>& m, const char* name) {
    auto f = load_function(m, name);
    EXPECT_TRUE(f.ok()) << name;
    return f.ok() ? std::move(f.value()) : CudaFunction();
  }
  // Launches fill_u32 over `n` elements of `out` on `s`.
  Result<LaunchEvents, DriverError> fill(const Arc<CudaStream>& s, const CudaFunction& f,
                                         CudaSlice<uint32_t>& out, uint32_t value) {
    uint32_t n = static_cast<uint32_t>(out.len);
    LaunchArgs args(s, f);
    // push_value keeps the address of its argument, not a copy, so value and n must stay alive
    // until launch() has been called. Here both are locals of this function and the launch happens
    // before it returns.
    args.push_write(out).push_value(value).push_value(n);
    LaunchConfig cfg;
    // Rounds up to whole blocks of 64 threads: 8 elements give 71 / 64 = 1 block, 100 give 163 /
    // 64 = 2 blocks. Two blocks make 128 threads for 100 elements, and the kernel gets n as its
    // last argument.
    cfg.grid_dim = {(n + 63) / 64, 1, 1};
    cfg.block_dim = {64, 1, 1};
    return args.launch(cfg);
  }
  // fill_u32 of one module, with a zeroed buffer of `n` elements to fill on
  // `stream`.
  struct FillKernel {
    // Fields are destroyed from the last to the first, so the buffer goes before its stream and
    // the function before the module it came from.
    Arc<CudaModule> module;
    CudaFunction function;
    Arc<CudaStream> stream;
    CudaSlice<uint32_t> out;
  };
  // Takes the stream by value and moves it into the result, so the kernel struct keeps it alive.
  // The buffer is allocated on that same stream, on which fill() later launches. If the allocation
  // fails, out stays a default slice.
  FillKernel fill_kernel(const char* module_name, Arc<CudaStream> stream, uint64_t n) {
    FillKernel k{load(module_name), CudaFunction(), std::move(stream), CudaSlice<uint32_t>()};
    k.function = function(k.module, "fill_u32");
    auto out = alloc_zeros<uint32_t>(k.stream, n);
    EXPECT_TRUE(out.ok()) << n << " elements";
    if (out.ok()) k.out = std::move(out.value());
    return k;
  }
  Result<LaunchEvents, DriverError> fill(FillKernel& k, uint32_t value) {
    return fill(k.stream, k.function, k.out, value);
  }
  // A stream of its own, which puts the context into multi-stream mode.
  Arc<CudaStream> extra_stream() {
    auto s = new_stream(ctx);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s.value()) : Arc<CudaStream>();
  }
  // The fuel counter is shared by the whole process, and some tests end with fuel still in it (77
  // or 321, for example). Setting it to zero here keeps that fuel from being charged to a later
  // test's metered launch.
  void TearDown() override {
    set_gpu_fuel_used(0);
    GpuTest::TearDown();
  }
};

// On a default stream the launch must leave the fuel protocol out entirely: no lookup of
// finalize_kernel and no change to the counter.
TEST_F(LaunchTest, KernelWritesABufferOnAPlainStream) {
  auto k = fill_kernel("test_kernels", default_stream(ctx), 100);
  set_gpu_fuel_used(77);
  // Starts the log after the setup, so that the module's own function lookup in fill_kernel isn't
  // counted below.
  sim().log();
  auto r = fill(k, 5);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The result holds events only when record_launch_events was called on the builder, which fill()
  // doesn't do.
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(sim().log_count("cuModuleGetFunction"), 0u);
  EXPECT_EQ(gpu_fuel_used(), 77u);
  auto back = memcpy_dtov(k.stream, k.out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<uint32_t>(100, 5));
}

TEST_F(LaunchTest, ModuleAndFunctionHoldReferencesAndReleaseUnloads) {
  // Taken as a baseline, so the checks below are relative to whatever was loaded before.
  auto modules = sim().ledger().modules;
  {
    auto m = load("test_kernels");
    EXPECT_EQ(sim().ledger().modules, modules + 1);
    // One reference is the fixture's ctx and the other belongs to the module. The count is back at
    // 1 once the module has gone.
    EXPECT_EQ(ctx.block()->strong.load(), 2u);
    {
      auto f = function(m, "empty_kernel");
      // Held by m and by f. After m.reset() the function has the last reference, so leaving the
      // inner scope is what unloads the module.
      EXPECT_EQ(m.block()->strong.load(), 2u);
      m.reset();
      EXPECT_EQ(sim().ledger().modules, modules + 1);  // the function keeps it
    }
    EXPECT_EQ(sim().ledger().modules, modules);
  }
  EXPECT_EQ(ctx.block()->strong.load(), 1u);
}

TEST_F(LaunchTest, AbsentKernelIsNotFoundAndTakesNoReference) {
  auto m = load("test_kernels");
  auto f = load_function(m, "no_such_kernel");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().status(), 500u);
  // Just m itself: a failed lookup must not leave a reference behind, or the module would never
  // unload.
  EXPECT_EQ(m.block()->strong.load(), 1u);
}

TEST_F(LaunchTest, NamesAndTextsWithNulBytesPanic) {
  auto m = load("test_kernels");
  // The explicit length is needed because a std::string built from a plain literal stops at the
  // first NUL. The 8 counts "fill", the NUL and "u32"; the lengths 3 and 5 below work the same
  // way.
  EXPECT_THROW((void)load_function(m, std::string("fill\0u32", 8)), zor::Panic);
  EXPECT_THROW((void)load_module(ctx, Ptx::from_src(std::string("a\0b", 3))), zor::Panic);
  EXPECT_THROW((void)load_module(ctx, Ptx::from_file(std::string("x\0.so", 5))), zor::Panic);
  // This path has no NUL. Its byte 0xff can't occur in valid UTF-8, and such a path must panic
  // too.
  EXPECT_THROW((void)load_module(ctx, Ptx::from_file("bad\xff.so")), zor::Panic);
}

TEST_F(LaunchTest, ModuleFromImageBytes) {
  std::ifstream in(kernel_module("test_kernels"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that could not be opened yields an empty vector, which the next line
  // catches before the load is tried.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto m = load_module(ctx, Ptx::from_image(std::move(bytes)));
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_TRUE(load_function(m.value(), "empty_kernel").ok());
}

TEST_F(LaunchTest, ModuleLoadFailureIsReturned) {
  auto m = load_module(ctx, Ptx::from_file("/nonexistent/module.so"));
  ASSERT_FALSE(m.ok());
  // The failed load has given up any reference to the context, leaving the fixture's own.
  EXPECT_EQ(ctx.block()->strong.load(), 1u);
}

TEST_F(LaunchTest, ModuleReleaseFailureIsParked) {
  skip_ledger_check();  // the module whose unload fails stays loaded
  {
    // The unload happens when m leaves this scope, where no caller can receive an error. The
    // context keeps the failure instead, and check_err() below hands it out.
    auto m = load("test_kernels");
    // Arguments are the driver entry, which call of it fails, counted from here, and the status it
    // then returns. It is armed after the load and inside the scope, so the unload of m is the
    // call that meets it.
    ASSERT_EQ(sim().fail_call("cuModuleUnload", 1, 400), 0);
  }
  auto r = ctx->check_err();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 400u);
}

// Compares what each kind of push adds to the wait and record lists, first with one stream and
// then with two. In multi-stream mode a read adds one wait and one record; a write adds two waits,
// on the buffer's read and write events, and one record. In single-stream mode, or for a buffer
// without events, both lists stay empty.
TEST_F(LaunchTest, BuilderWaitsAndRecordsFollowTheStreamMode) {
  auto m = load("test_kernels");
  auto f = function(m, "empty_kernel");
  auto s = default_stream(ctx);
  auto with_events = alloc<float>(s, 1);
  // Tracking is off for this one allocation, which gives a buffer that carries no events. It must
  // add no waits or records in either mode, even though tracking is on again when it is pushed.
  ctx->disable_event_tracking();
  auto without_events = alloc<float>(s, 1);
  ctx->enable_event_tracking();
  ASSERT_TRUE(with_events.ok() && without_events.ok());
  CudaSlice<float>& b = with_events.value();
  CudaSlice<float>& bare = without_events.value();
  const float value = 1.0f;

  struct Case {
    const char* what;
    size_t single_waits, single_records, multi_waits, multi_records;
  };
  // Builds a fresh builder for each kind and inspects it without launching, since the lists are
  // filled by the pushes themselves. The argument count is 1 in every case: the mode affects
  // synchronization, not what the kernel receives.
  auto counts = [&](int kind) {
    LaunchArgs args(s, f);
    if (kind == 0) args.push_read(b);
    if (kind == 1) args.push_write(b);
    if (kind == 2) args.push_read(bare);
    if (kind == 3) args.push_write(bare);
    if (kind == 4) args.push_value(value);
    EXPECT_EQ(args.arguments().size(), 1u);
    return std::pair(args.waits().size(), args.records().size());
  };
  const Case cases[] = {{"read", 0, 0, 1, 1},
                        {"write", 0, 0, 2, 1},
                        {"read, no events", 0, 0, 0, 0},
                        {"write, no events", 0, 0, 0, 0},
                        {"value", 0, 0, 0, 0}};
  for (int kind = 0; kind < 5; ++kind) {
    auto single = counts(kind);
    EXPECT_EQ(single, std::pair(cases[kind].single_waits, cases[kind].single_records))
        << cases[kind].what << " in single-stream mode";
  }
  // A second stream switches the context to multi-stream mode. The buffers were allocated before
  // that, so the different counts below show that the mode is looked up when an argument is
  // pushed, not when its buffer is made.
  auto extra = new_stream(ctx);
  ASSERT_TRUE(extra.ok());
  for (int kind = 0; kind < 5; ++kind) {
    auto multi = counts(kind);
    EXPECT_EQ(multi, std::pair(cases[kind].multi_waits, cases[kind].multi_records))
        << cases[kind].what << " in multi-stream mode";
  }
  // Arguments point at the buffer's address field and at the value.
  LaunchArgs args(s, f);
  args.push_write(b).push_value(value);
  // cuLaunchKernel takes an array of pointers to the parameters. The slice and the value must
  // therefore stay where they are between the push and the launch.
  EXPECT_EQ(args.arguments()[0], static_cast<void*>(&b.device_ptr));
  EXPECT_EQ(args.arguments()[1], static_cast<const void*>(&value));
}

// The lists keep their first entries inline and move to the heap beyond
// that; either way they hold every entry in the order added.
TEST_F(LaunchTest, BuilderListsKeepEveryEntryInOrderPastTheirInlineRoom) {
  auto m = load("test_kernels");
  auto f = function(m, "empty_kernel");
  auto s = default_stream(ctx);
  auto extra = extra_stream();  // multi-stream mode: writes add waits and records
  // With a write and a value per step, the argument and wait lists grow to twice the count and the
  // records to the count itself. For 9 that is 18, 18 and 9 entries, so the lists outgrow their
  // inline room at different points.
  for (size_t count : {1, 8, 9, 17, 40}) {
    SCOPED_TRACE(::testing::Message() << count << " buffers and values");
    std::vector<CudaSlice<float>> buffers;
    for (size_t i = 0; i < count; ++i) {
      auto b = alloc<float>(s, 1);
      ASSERT_TRUE(b.ok());
      // All buffers are in place before the builder takes their addresses. Growing this vector
      // after a push would move the slices and leave the builder with dangling pointers.
      buffers.push_back(std::move(b.value()));
    }
    std::vector<uint32_t> values(count);
    LaunchArgs args(s, f);
    for (size_t i = 0; i < count; ++i) args.push_write(buffers[i]).push_value(values[i]);
    ASSERT_EQ(args.arguments().size(), 2 * count);
    ASSERT_EQ(args.waits().size(), 2 * count);
    ASSERT_EQ(args.records().size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(args.arguments()[2 * i], static_cast<void*>(&buffers[i].device_ptr)) << i;
      EXPECT_EQ(args.arguments()[2 * i + 1], static_cast<void*>(&values[i])) << i;
      // For each written buffer the read event comes first and the write event second, so the
      // waits of buffer i sit at 2i and 2i + 1.
      EXPECT_EQ(args.waits()[2 * i], &buffers[i].read_event) << i;
      EXPECT_EQ(args.waits()[2 * i + 1], &buffers[i].write_event) << i;
      EXPECT_EQ(args.records()[i], &buffers[i].write_event) << i;
    }
  }
}

TEST_F(LaunchTest, MultiStreamLaunchWaitsBeforeAndRecordsAfterTheKernel) {
  auto k = fill_kernel("test_kernels", extra_stream(), 8);
  sim().log();
  ASSERT_TRUE(fill(k, 3).ok());
  std::vector<std::string> calls;
  for (size_t i = 0; i < sim().log_size(); ++i) {
    std::string name = sim().log_name(i);
    // Context checks come with the other calls and say nothing about the order tested here, so
    // they are left out.
    if (name != "cuCtxGetCurrent") calls.push_back(name);
  }
  // The two waits are for the read and write events of the one buffer pushed, and the record is
  // its write event. The two plain values add nothing.
  std::vector<std::string> expected = {"cuStreamWaitEvent", "cuStreamWaitEvent", "cuLaunchKernel",
                                       "cuEventRecord"};
  EXPECT_EQ(calls, expected);
}

TEST_F(LaunchTest, LaunchFailuresAreReturnedNotParked) {
  auto k = fill_kernel("test_kernels", extra_stream(), 8);
  // The three entries are the steps of a launch in order: the wait before it, the kernel and the
  // record after it.
  for (const char* entry : {"cuStreamWaitEvent", "cuLaunchKernel", "cuEventRecord"}) {
    ASSERT_EQ(sim().fail_call(entry, 1, 719), 0);
    auto r = fill(k, 3);
    // Faults are cleared before the assertions, so an armed fault can't reach the next round or
    // the teardown.
    sim().clear_faults(nullptr);
    ASSERT_FALSE(r.ok()) << entry;
    EXPECT_EQ(r.error().status(), 719u) << entry;
    // An error that was returned must not also be kept in the context, or the caller would meet it
    // a second time.
    EXPECT_TRUE(ctx->check_err().ok()) << entry;
  }
}

TEST_F(LaunchTest, LaunchEventsBracketTheKernel) {
  auto m = load("test_kernels");
  auto f = function(m, "empty_kernel");
  auto s = default_stream(ctx);
  LaunchArgs args(s, f);
  // Asks the launch for a start and an end event; without this call the result would hold no
  // value. Both must be usable for timing once the launch has returned.
  args.record_launch_events(0);
  auto r = args.launch(LaunchConfig{});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().has_value());
  auto& [start, end] = *r.value();
  auto ms = start.elapsed_ms(end);
  ASSERT_TRUE(ms.ok()) << ms.error().display();
}

// ---- the metered launch -------------------------------------------------

TEST_F(LaunchTest, FuelCheckLaunchDeliversTheFuelAndResetsTheCounter) {
  auto k = fill_kernel("test_kernels", fuel_check_stream(ctx), 16);
  // Taken after the setup, so comparing it with the ledger afterwards shows that the launch
  // released everything it made for itself.
  auto before = sim().ledger();
  // The protocol's buffers and events borrow the stream and the context:
  // a launch leaves both counts as they were.
  const uint64_t stream_refs = k.stream.block()->strong.load();
  const uint64_t context_refs = ctx.block()->strong.load();
  set_gpu_fuel_used(1234);
  sim().log();
  auto r = fill(k, 9);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(k.stream.block()->strong.load(), stream_refs);
  EXPECT_EQ(ctx.block()->strong.load(), context_refs);
  EXPECT_EQ(gpu_fuel_used(), 0u);
  // The kernel's own lookup came before the log was started, so this one is the lookup of
  // finalize_kernel.
  EXPECT_EQ(sim().log_count("cuModuleGetFunction"), 1u);
  EXPECT_EQ(sim().log_count("cuLaunchKernel"), 2u);  // the kernel, then finalize
  // One copy to the device delivers the fuel and one copy back fetches the outcome of
  // finalize_kernel. The three frees are the protocol's own buffers.
  EXPECT_EQ(sim().log_count("cuMemcpyHtoDAsync_v2"), 1u);
  EXPECT_EQ(sim().log_count("cuMemcpyDtoHAsync_v2"), 1u);
  EXPECT_EQ(sim().log_count("cuMemFreeAsync"), 3u);
  EXPECT_TRUE(testing::same_ledger(before, sim().ledger()));
  EXPECT_EQ(k.module.block()->strong.load(), 2u);  // module and function; finalize released
  auto back = memcpy_dtov(k.stream, k.out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<uint32_t>(16, 9));
}

// The challenge module's finalize_kernel adds the delivered fuel, plus one
// for the launch, to its running total gpu_fuel_total and compares that
// with gpu_fuel_budget, so the total and the verdicts show exactly which
// values arrived.
TEST_F(LaunchTest, FinalizeJudgesTheRunningTotalOfTheFuelTaken) {
  auto m = load("vector_search");
  // Looks up a global's device address and checks that it is 8 bytes wide, which the raw 8-byte
  // copies below depend on.
  auto global = [&](const char* name) {
    CUdeviceptr ptr = 0;
    size_t bytes = 0;
    EXPECT_EQ(driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, m->module_handle, name), 0) << name;
    EXPECT_EQ(bytes, 8u) << name;
    return ptr;
  };
  const CUdeviceptr budget_ptr = global("gpu_fuel_budget");
  const CUdeviceptr total_ptr = global("gpu_fuel_total");
  const uint64_t budget = 5000;
  // The budget must be in place before the first launch, because every run of finalize_kernel
  // compares the total with it.
  ASSERT_EQ(driver::sys::cuMemcpyHtoDAsync_v2(budget_ptr, &budget, 8, nullptr), 0);
  auto f = function(m, "finalize_kernel");
  auto s = fuel_check_stream(ctx);
  auto a = alloc_zeros<uint64_t>(s, 1);
  auto b = alloc_zeros<uint64_t>(s, 1);
  auto c = alloc_zeros<uint64_t>(s, 1);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Each launch here runs finalize_kernel twice: as the metered kernel
  // (fuel 0 in buffer a) and in the protocol (the fuel taken).
  struct Case {
    // The cases build on each other, as the total stays in the module between launches. Each
    // launch adds 1 for the metered run and the fuel plus 1 for the protocol: 0 + 1 + 1 = 2, then
    // 2 + 1 + 4997 = 5000, which equals the budget and still passes, then 5002, which exceeds it.
    // The last case would overflow and must stop at UINT64_MAX instead of wrapping to a small
    // total.
    uint64_t fuel;
    uint64_t total_after;
    bool out_of_fuel;
  } cases[] = {{0, 2, false}, {4996, 5000, false}, {0, 5002, true}, {UINT64_MAX, UINT64_MAX, true}};
  for (const Case& k : cases) {
    set_gpu_fuel_used(k.fuel);
    LaunchArgs args(s, f);
    // As the metered kernel, finalize_kernel writes to these buffers, which the test doesn't read.
    // Only the run inside the protocol decides the result of the launch.
    args.push_write(a.value()).push_write(b.value()).push_write(c.value());
    auto r = args.launch(LaunchConfig{});
    EXPECT_EQ(r.ok(), !k.out_of_fuel) << "fuel " << k.fuel;
    if (!r.ok()) EXPECT_EQ(r.error().status(), ZOR_ERROR_OUT_OF_FUEL) << "fuel " << k.fuel;
    // The counter is taken even when the verdict is out of fuel, so the same fuel isn't charged
    // again by the next launch.
    EXPECT_EQ(gpu_fuel_used(), 0u);
    uint64_t total = 0;
    ASSERT_EQ(driver::sys::cuMemcpyDtoH_v2(&total, total_ptr, 8), 0);
    EXPECT_EQ(total, k.total_after) << "fuel " << k.fuel;
  }
}

// The verdict comes after the kernel, so running out of fuel doesn't undo its work: the caller
// gets an error and the buffer is filled all the same.
TEST_F(LaunchTest, NonzeroVerdictIsOutOfFuelAfterTheKernelRan) {
  auto k = fill_kernel("finalize_verdict_one", fuel_check_stream(ctx), 4);
  auto before = sim().ledger();
  set_gpu_fuel_used(10);
  auto r = fill(k, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), ZOR_ERROR_OUT_OF_FUEL);
  EXPECT_EQ(r.error().display(), "DriverError(ZOR_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(gpu_fuel_used(), 0u);
  EXPECT_TRUE(testing::same_ledger(before, sim().ledger()));
  auto back = memcpy_dtov(k.stream, k.out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<uint32_t>(4, 4));
}

TEST_F(LaunchTest, ModuleWithoutFinalizeKernelTurnsTheProtocolOff) {
  auto k = fill_kernel("no_finalize", fuel_check_stream(ctx), 4);
  set_gpu_fuel_used(321);
  sim().log();
  auto r = fill(k, 1);
  ASSERT_TRUE(r.ok());
  // The fuel stays in the counter, because it is taken only if the module has a finalize_kernel to
  // deliver it to. The lookup is still tried, hence the single cuModuleGetFunction below.
  EXPECT_EQ(gpu_fuel_used(), 321u);
  EXPECT_EQ(sim().log_count("cuModuleGetFunction"), 1u);
  EXPECT_EQ(sim().log_count("cuLaunchKernel"), 1u);
}

TEST_F(LaunchTest, FailedBindStillRunsTheProtocolAndReturnsTheBindError) {
  auto k = fill_kernel("test_kernels", fuel_check_stream(ctx), 4);
  set_gpu_fuel_used(55);
  sim().log();
  // The first context check belongs to the launch of the kernel itself, so the kernel never
  // starts. The protocol's later checks succeed, and its success must not hide the bind error.
  ASSERT_EQ(sim().fail_call("cuCtxGetCurrent", 1, 3), 0);
  auto r = fill(k, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 3u);
  EXPECT_EQ(gpu_fuel_used(), 0u);  // the protocol took it
  EXPECT_EQ(sim().log_count("cuLaunchKernel"), 1u);  // only finalize ran
}

TEST_F(LaunchTest, ProtocolFailureReplacesTheResultAndReleasesItsBuffers) {
  auto k = fill_kernel("test_kernels", fuel_check_stream(ctx), 4);
  // One failure for each stage of the protocol: uploading the fuel, zeroing memory, launching
  // finalize_kernel and copying the result back.
  for (const char* entry : {"cuMemcpyHtoDAsync_v2", "cuMemsetD8Async", "cuLaunchKernel",
                            "cuMemcpyDtoHAsync_v2"}) {
    SCOPED_TRACE(entry);
    auto before = sim().ledger();
    const uint64_t modules_refs = k.module.block()->strong.load();
    const uint64_t stream_refs = k.stream.block()->strong.load();
    const uint64_t context_refs = ctx.block()->strong.load();
    set_gpu_fuel_used(8);
    // The metered kernel's own launch is call 1 of cuLaunchKernel.
    ASSERT_EQ(sim().fail_call(entry, std::string(entry) == "cuLaunchKernel" ? 2 : 1, 701), 0);
    // Built by hand because fill() asks for no launch events. With them, the ledger comparison
    // also covers the events of a successful kernel launch whose result is replaced by the
    // protocol's error.
    LaunchArgs args(k.stream, k.function);
    uint32_t value = 1, n = 4;
    args.push_write(k.out).push_value(value).push_value(n).record_launch_events(0);
    auto r = args.launch(LaunchConfig{});
    sim().clear_faults(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 701u);
    // The fuel has left the counter although the protocol failed; it isn't put back.
    EXPECT_EQ(gpu_fuel_used(), 0u);
    EXPECT_TRUE(testing::same_ledger(before, sim().ledger()))
        << testing::describe(before) << " vs " << testing::describe(sim().ledger());
    EXPECT_EQ(k.module.block()->strong.load(), modules_refs);
    EXPECT_EQ(k.stream.block()->strong.load(), stream_refs);
    EXPECT_EQ(ctx.block()->strong.load(), context_refs);
  }
}

// A buffer whose second event cannot be made releases the first event,
// then its memory, and nothing else is made: the fuel buffer's failure
// ends the protocol with it.
TEST_F(LaunchTest, ProtocolBufferFailingItsSecondEventReleasesTheFirstThenTheMemory) {
  auto k = fill_kernel("test_kernels", fuel_check_stream(ctx), 4);
  const auto before = sim().ledger();
  const uint64_t stream_refs = k.stream.block()->strong.load();
  const uint64_t context_refs = ctx.block()->strong.load();
  set_gpu_fuel_used(6);
  sim().log();
  // Counted from here, so the events made with the output buffer in fill_kernel don't matter.
  ASSERT_EQ(sim().fail_call("cuEventCreate", 2, 702), 0);  // the fuel buffer's write event
  auto r = fill(k, 1);
  sim().clear_faults(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 702u);
  std::vector<std::string> calls;
  // Context checks are kept in this list, since the exact sequence is under test, including which
  // calls are preceded by one.
  for (size_t i = 0; i < sim().log_size(); ++i) calls.emplace_back(sim().log_name(i));
  const std::vector<std::string> expected = {
      "cuCtxGetCurrent", "cuLaunchKernel",                 // the kernel
      "cuModuleGetFunction",                               // finalize_kernel
      "cuCtxGetCurrent", "cuMemAllocAsync",                // the fuel buffer
      "cuCtxGetCurrent", "cuEventCreate",                  // its read event
      "cuCtxGetCurrent", "cuEventCreate",                  // its write event: fails
      "cuCtxGetCurrent", "cuEventDestroy_v2",              // the read event goes
      "cuMemFreeAsync"};                                   // then the memory
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(testing::same_ledger(before, sim().ledger()))
      << testing::describe(before) << " vs " << testing::describe(sim().ledger());
  // The counter is emptied even though this fuel never reached the device.
  EXPECT_EQ(gpu_fuel_used(), 0u);
  EXPECT_EQ(k.stream.block()->strong.load(), stream_refs);
  EXPECT_EQ(ctx.block()->strong.load(), context_refs);
}

TEST_F(LaunchTest, ProtocolAllocationsObeyTheMemoryLimit) {
  auto m = load("test_kernels");
  auto f = function(m, "empty_kernel");
  ctx->enable_memory_tracking(16);  // room for two of the three 8-byte buffers
  auto s = fuel_check_stream(ctx);
  // Exceeding the limit ends the process instead of returning an error, so the launch runs in a
  // child. The third buffer would bring the total to 24 bytes against a limit of 16.
  testing::ChildResult child = testing::run_in_child([&] {
    LaunchArgs args(s, f);
    auto r = args.launch(LaunchConfig{});
    // Reached only if the launch returns. The check for empty output below therefore proves that
    // the process ended inside the launch.
    std::fprintf(stderr, "launch returned (ok=%d)\n", r.ok());
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 82) << child.output;
  EXPECT_EQ(child.output, "");
}

TEST_F(LaunchTest, ConcurrentMeteredLaunchesFromSeveralThreads) {
  auto m = load("test_kernels");
  auto f = function(m, "fill_u32");
  constexpr int kThreads = 4, kRounds = 40;
  // One slot per thread, so the threads can count without a lock; the slots are read after all of
  // them have been joined.
  std::vector<int> failures(kThreads, 0), wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own stream and buffer, while the context, the function and the fuel
      // counter are shared.
      auto s = fuel_check_stream(ctx);
      auto out = alloc_zeros<uint32_t>(s, 32);
      if (!out.ok()) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        // Relaxed order is enough, as only the sum matters. A launch takes whatever is in the
        // counter, including charges other threads have just added, so a thread may find less than
        // its own 5.
        __atomic_fetch_add(&__gantry_fuel_used, 5, __ATOMIC_RELAXED);
        if (!fill(s, f, out.value(), static_cast<uint32_t>(t * 1000 + i)).ok()) ++failures[t];
      }
      auto back = memcpy_dtov(s, out.value());
      // The last round's value must have won: thread 2 ends with 2 * 1000 + 39 = 2039 in all 32
      // elements.
      if (!back.ok() || back.value() != std::vector<uint32_t>(32, t * 1000 + kRounds - 1)) {
        ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
  // Every charge was added before a launch of its thread took the counter.
  EXPECT_EQ(gpu_fuel_used(), 0u);
  EXPECT_TRUE(ctx->check_err().ok());
}

// Checks just that each wrapper reaches its own driver entry once; the returned values are
// dropped. None of them may bind the context first, which the last count confirms.
TEST_F(LaunchTest, FunctionQueriesReachTheDriver) {
  auto m = load("test_kernels");
  auto f = function(m, "fill_u32");
  auto s = default_stream(ctx);
  sim().log();
  (void)f.occupancy_available_dynamic_smem_per_block(1, 64);
  (void)f.occupancy_max_active_blocks_per_multiprocessor(64, 0);
  (void)f.occupancy_max_potential_block_size(nullptr, 0, 0);
  (void)f.occupancy_max_active_clusters(LaunchConfig{}, *s);
  (void)f.occupancy_max_potential_cluster_size(LaunchConfig{}, *s);
  (void)f.set_attribute(8, 0);
  (void)f.set_function_cache_config(0);
  EXPECT_EQ(sim().log_count("cuOccupancyAvailableDynamicSMemPerBlock"), 1u);
  EXPECT_EQ(sim().log_count("cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 1u);
  EXPECT_EQ(sim().log_count("cuOccupancyMaxPotentialBlockSizeWithFlags"), 1u);
  EXPECT_EQ(sim().log_count("cuOccupancyMaxActiveClusters"), 1u);
  EXPECT_EQ(sim().log_count("cuOccupancyMaxPotentialClusterSize"), 1u);
  EXPECT_EQ(sim().log_count("cuFuncSetAttribute"), 1u);
  EXPECT_EQ(sim().log_count("cuFuncSetCacheConfig"), 1u);
  EXPECT_EQ(sim().log_count("cuCtxGetCurrent"), 0u);  // no binding
}

// ---- module globals -----------------------------------------------------

// test_kernels' global test_value starts at 42; read_test_value shows what
// a kernel sees.
TEST_F(LaunchTest, ModuleGlobalsAreWrittenAndReadByNameAndEachModuleHasItsOwn) {
  // Loading the same file twice gives two modules, each with its own copy of the globals. A write
  // to one must leave the other at 42.
  auto a = load("test_kernels");
  auto b = load("test_kernels");
  // Copies the value in the host's byte order, the form in which the global's bytes are read and
  // written here.
  auto as_bytes = [](uint64_t v) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
  };
  auto read = read_module_global(a, "test_value");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read.value(), as_bytes(42));

  // Eight different bytes, so a partial or reordered copy can't pass for the right value.
  const uint64_t value = 0x0102030405060708ull;
  auto written = write_module_global(a, "test_value", as_bytes(value));
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(read_module_global(a, "test_value").value(), as_bytes(value));
  EXPECT_EQ(read_module_global(b, "test_value").value(), as_bytes(42));

  // Runs a kernel of the written module, to show that the new value is what kernels see and not
  // just what the host reads back.
  auto f = function(a, "read_test_value");
  auto s = default_stream(ctx);
  auto out = alloc_zeros<uint64_t>(s, 1);
  ASSERT_TRUE(out.ok());
  LaunchArgs args(s, f);
  args.push_write(out.value());
  ASSERT_TRUE(args.launch(LaunchConfig{}).ok());
  EXPECT_EQ(memcpy_dtov(s, out.value()).value(), std::vector<uint64_t>{value});

  // The size must match exactly: both a shorter and a longer write are refused, not cut or padded.
  struct Case {
    const char* name;
    size_t bytes;
    uint32_t status;
  } refused[] = {
      {"test_value", 4, 1},        // CUDA_ERROR_INVALID_VALUE: the global has 8 bytes
      {"test_value", 9, 1},
      {"no_such_global", 8, 500},  // CUDA_ERROR_NOT_FOUND
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::Message() << c.name << ", " << c.bytes << " bytes");
    // The filler 0xff appears nowhere in the value stored above, so even one byte written by a
    // refused call would show in the check after the loop.
    auto r = write_module_global(a, c.name, std::vector<uint8_t>(c.bytes, 0xff));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), c.status);
  }
  EXPECT_EQ(read_module_global(a, "no_such_global").error().status(), 500u);
  EXPECT_EQ(read_module_global(a, "test_value").value(), as_bytes(value));  // refusals changed nothing

  // A failing copy is returned as it stands.
  ASSERT_EQ(sim().fail_call("cuMemcpyHtoD_v2", 1, 700), 0);
  auto failed = write_module_global(a, "test_value", as_bytes(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 700u);
}

}  // namespace
}  // namespace gantry
