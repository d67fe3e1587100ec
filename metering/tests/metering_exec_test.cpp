// Execution tests of metered code: the workload fixtures are compiled with
// the metering pass, linked with the runtime into dlopened libraries (as a
// plug-in is) and run; this executable plays the host, providing the
// allocator entry points and reading the counters by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// --- the host's allocator ----------------------------------------------------

// Requests of at least this size fail, as an exhausted host allocator would.
constexpr size_t kFailingSize = size_t{1} << 40;

// Exported under its plain C name, so the dlopened libraries can bind to it at load time. The
// tests also call it directly to obtain blocks the counters know nothing about.
extern "C" __attribute__((visibility("default"))) void* host_alloc(size_t size, size_t align) {
  if (size >= kFailingSize) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded up:
  // 100 bytes at alignment 8 become 107 / 8 * 8 = 104.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}
extern "C" __attribute__((visibility("default"))) void* host_realloc(void* ptr, size_t,
                                                                     size_t, size_t new_size) {
  // A refused request leaves the old block untouched and still owned by the caller, who must free
  // it. FailedAllocationAndReallocationStillCount depends on this.
  if (new_size >= kFailingSize) return nullptr;
  return std::realloc(ptr, new_size);
}
extern "C" __attribute__((visibility("default"))) void host_dealloc(void* ptr, size_t, size_t) {
  std::free(ptr);
}
extern "C" __attribute__((visibility("default"))) void host_alloc_error(size_t, size_t) {
  std::abort();
}

namespace {

// --- a loaded metered library and its counters ---------------------------------

struct Counters {
  // Signed, because the charge that exhausts the budget is still subtracted: the death test below
  // expects to read -1.
  int64_t fuel;
  uint64_t signature;
  // Signed as well: releasing a block that was never counted takes curr below zero, to -420 in
  // FollowsTheAccountingTable.
  int64_t curr, max, total;
};

// Binds one library's counters by name at construction, then reads and writes them through raw
// pointers into the loaded image. The handle is never closed, so these pointers and the functions
// handed out stay valid until the process ends.
class Metered {
 public:
  explicit Metered(const char* path) : path_(path) {
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test.
    // RTLD_LOCAL keeps this library's symbols out of the scope used to bind later ones, which
    // matters because the builds share the same names.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    fuel_ = symbol<int64_t>("__fuel_remaining");
    signature_ = symbol<uint64_t>("__runtime_signature");
    curr_ = symbol<int64_t>("__curr_memory_usage");
    max_ = symbol<int64_t>("__max_memory_usage");
    total_ = symbol<int64_t>("__total_memory_usage");
  }
  Metered(const Metered&) = delete;
  Metered& operator=(const Metered&) = delete;

  template <typename T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
    return static_cast<T*>(address);
  }
  template <typename Fn>
  Fn* function(const char* name) const {
    // A static_cast cannot turn void* into a function pointer, hence the detour through
    // symbol<void>. Nothing checks Fn against the real signature, so the caller must name it
    // exactly.
    return reinterpret_cast<Fn*>(symbol<void>(name));
  }

  int64_t& fuel() { return *fuel_; }
  uint64_t& signature() { return *signature_; }
  // Returns a copy, so a snapshot taken earlier does not move with later calls.
  Counters counters() const { return {*fuel_, *signature_, *curr_, *max_, *total_}; }
  // Leaves fuel and signature alone. Blocks still alive are forgotten too, so releasing one
  // afterwards drives curr negative.
  void resetMemory() { *curr_ = *max_ = *total_ = 0; }
  const char* path() const { return path_; }

  // Fuel consumed by one call of fn(args...), with an ample budget.
  template <typename Fn, typename... Args>
  int64_t cost(Fn* fn, Args... args) {
    // Overwrites whatever budget was set, so a test that needs a particular one must set it after
    // its last cost(). The signature is not restored: the measured call folds its constants as
    // usual.
    fuel() = int64_t{1} << 40;
    fn(args...);
    return (int64_t{1} << 40) - fuel();
  }

 private:
  const char* path_;
  void* handle_ = nullptr;
  int64_t* fuel_;
  uint64_t* signature_;
  int64_t *curr_, *max_, *total_;
};

// Loaded once per process and kept: unloading would not reset them anyway.
Metered& workload(const char* path) {
  // Holding the libraries by pointer keeps returned references valid when the vector grows, which
  // tests using two libraries at once need.
  static std::vector<std::unique_ptr<Metered>> loaded;
  for (auto& library : loaded) {
    // Compares the text, since equal path literals need not share an address.
    if (std::string(library->path()) == path) return *library;
  }
  // If loading throws, nothing has been added, and a later call with the same path tries again.
  loaded.push_back(std::make_unique<Metered>(path));
  return *loaded.back();
}

using ComputeFn = int64_t(int);
using ComputeFn64 = int64_t(int64_t);
using VoidFn = void();
using ThrowFn = void(int);
using CatchFn = int(int);

// The first entry is the reference the other levels are compared with.
const char* const kOptimisedLevels[] = {ZOR_WORKLOAD_O1, ZOR_WORKLOAD_O2, ZOR_WORKLOAD_O3};

// --- fuel and signature ---------------------------------------------------------

TEST(MeteredFuel, IsTheSameAtEveryOptimisationLevel) {
  struct Run {
    int64_t compute_cost, leaf_cost;
    uint64_t signature_change;
  };
  std::vector<Run> runs;
  for (const char* path : kOptimisedLevels) {
    Metered& lib = workload(path);
    auto* compute = lib.function<ComputeFn>("workload_compute");
    auto* leaf = lib.function<ComputeFn>("workload_leaf");
    const uint64_t before = lib.signature();
    // Braced initialisers are evaluated left to right, so compute runs before leaf in every
    // library and the signature change covers both calls.
    Run run{lib.cost(compute, 100), lib.cost(leaf, 77), 0};
    // Compared as a change, not a value: each library has its own signature, moved by whatever ran
    // in it before. The xor cancels that history.
    run.signature_change = before ^ lib.signature();
    runs.push_back(run);
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    SCOPED_TRACE(std::string("O1 against ") + kOptimisedLevels[i]);
    EXPECT_EQ(runs[i].compute_cost, runs[0].compute_cost);
    EXPECT_EQ(runs[i].leaf_cost, runs[0].leaf_cost);
    EXPECT_EQ(runs[i].signature_change, runs[0].signature_change);
  }
  EXPECT_GT(runs[0].leaf_cost, 77);  // at least one charge per iteration
}

TEST(MeteredFuel, UnoptimisedCodeIsMeteredToo) {
  Metered& lib = workload(ZOR_WORKLOAD_O0);
  auto* leaf = lib.function<ComputeFn>("workload_leaf");
  const int64_t first = lib.cost(leaf, 50);
  EXPECT_GT(first, 50);
  // Checks repeatability within this build and makes no claim that -O0 costs the same as the other
  // levels.
  EXPECT_EQ(lib.cost(leaf, 50), first);
}

TEST(MeteredFuel, IsChargedPerIterationOfALoop) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* leaf = lib.function<ComputeFn>("workload_leaf");
  const int64_t ten = lib.cost(leaf, 10), twenty = lib.cost(leaf, 20), thirty = lib.cost(leaf, 30);
  EXPECT_GT(twenty, ten);
  // With a cost of a + b * n, both differences are 10 * b. A charge that varied between
  // iterations, or was made once per call, would fail one of the two checks.
  EXPECT_EQ(thirty - twenty, twenty - ten) << "each iteration costs the same fixed charge";
}

// Counted loops get their signature from the trip count's parity instead of
// an xor per iteration: the results must be exactly those of the loop.
TEST(MeteredFuel, FoldedLoopSignaturesEqualThoseOfTheLoop) {
  Metered& folded = workload(ZOR_WORKLOAD_O2);
  Metered& unfolded = workload(ZOR_WORKLOAD_O2_NOFOLD);
  auto* leaf_folded = folded.function<ComputeFn>("workload_leaf");
  auto* leaf_unfolded = unfolded.function<ComputeFn>("workload_leaf");
  auto* compute_folded = folded.function<ComputeFn>("workload_compute");
  auto* compute_unfolded = unfolded.function<ComputeFn>("workload_compute");
  // Covers a loop that is never entered (0) and neighbours of opposite parity such as 16 and 17,
  // where a wrong parity rule would show.
  for (int n : {0, 1, 2, 3, 4, 5, 16, 17, 100, 101}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    uint64_t before_folded = folded.signature(), before_unfolded = unfolded.signature();
    EXPECT_EQ(folded.cost(leaf_folded, n), unfolded.cost(leaf_unfolded, n));
    EXPECT_EQ(folded.signature() ^ before_folded, unfolded.signature() ^ before_unfolded);
    // Read again because the leaf calls above have moved both signatures.
    before_folded = folded.signature();
    before_unfolded = unfolded.signature();
    EXPECT_EQ(folded.cost(compute_folded, n), unfolded.cost(compute_unfolded, n));
    EXPECT_EQ(folded.signature() ^ before_folded, unfolded.signature() ^ before_unfolded);
  }
}

// A loop block run twice more leaves the signature as it was; once more
// changes it.
TEST(MeteredFuel, LoopSignatureDependsOnTheParityOfItsIterations) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* leaf = lib.function<ComputeFn>("workload_leaf");
  auto change = [&](int n) {
    const uint64_t before = lib.signature();
    leaf(n);
    // If the loop block folds a constant c, two more iterations add c ^ c = 0, so 10 and 12 agree,
    // while an eleventh leaves one c over.
    return lib.signature() ^ before;
  };
  EXPECT_EQ(change(10), change(12));
  EXPECT_EQ(change(11), change(13));
  EXPECT_NE(change(10), change(11));
}

TEST(MeteredFuel, FirstCallThenIdenticalCallsConsumeTheSameAndLeaveTheSignature) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* fn = lib.function<ComputeFn>("workload_first_call_differs");
  // This has to be the first call of the function in this library for the life of the process: the
  // static is initialised once, and the library is shared between tests.
  const int64_t first = lib.cost(fn, 5);
  const uint64_t after_first = lib.signature();
  const int64_t second = lib.cost(fn, 5);
  const int64_t third = lib.cost(fn, 5);
  EXPECT_NE(first, second) << "the first call also runs the static's initialisation";
  EXPECT_EQ(second, third);
  EXPECT_EQ(lib.signature(), after_first) << "two identical runs fold every constant twice";
}

TEST(MeteredFuel, BudgetEqualToTheCostEndsAtZeroAndContinues) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* leaf = lib.function<ComputeFn>("workload_leaf");
  const int64_t cost = lib.cost(leaf, 40);
  // The run stops when the budget falls below zero, not when it reaches it, so this exact budget
  // lets the call return.
  lib.fuel() = cost;
  leaf(40);
  EXPECT_EQ(lib.fuel(), 0);
}

// In the dying child: stdout goes to stderr (where the death test looks),
// and the budget left at exit is reported after the fuel-stop line.
int64_t* g_fuel_at_exit = nullptr;
// Exit handlers take no arguments, so the counter comes through a global pointer. Flushing first
// puts text still buffered for stdout ahead of the budget line, the order the expected pattern
// requires.
void reportBudgetAtExit() {
  std::fflush(stdout);
  std::fprintf(stderr, "[budget at exit: %ld]", static_cast<long>(*g_fuel_at_exit));
}

TEST(MeteredFuelDeathTest, OneLessThanTheCostPrintsTheSignatureBeforeTheCommitAndExits87) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* leaf = lib.function<ComputeFn>("workload_leaf");
  const int64_t cost = lib.cost(leaf, 40);
  // workload_leaf calls nothing: its return is the call's only commit, so
  // the signature printed is the one before the call.
  const uint64_t signature = lib.signature();
  // This is a regular expression, hence the escaped brackets. The closing $ rejects output after
  // the budget line, so a run that carried on past the stop fails.
  const std::string expected =
      "\nRuntime signature: " + std::to_string(signature) + "\n\\[budget at exit: -1\\]$";
  // The statement runs in a child process, so the redirected stdout, the exit handler and the
  // exhausted budget do not reach later tests.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        g_fuel_at_exit = &lib.fuel();
        std::atexit(reportBudgetAtExit);
        lib.fuel() = cost - 1;
        leaf(40);
        std::fprintf(stderr, "continued after the stop");
      },
      testing::ExitedWithCode(87), expected);
}

TEST(MeteredFuel, ConcurrentThreadsConsumeExactlyTheSum) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* compute = lib.function<ComputeFn>("workload_compute");
  const int64_t cost = lib.cost(compute, 64);
  constexpr int kThreads = 8, kCallsPerThread = 200;
  const int64_t budget = int64_t{1} << 40;
  lib.fuel() = budget;
  // Taken after the measuring call, so that the threads' 8 * 200 = 1600 calls are the ones
  // compared.
  const uint64_t signature = lib.signature();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([compute] {
      for (int i = 0; i < kCallsPerThread; ++i) compute(64);
    });
  }
  // The counters are read after the joins, when every call has returned and committed its thread's
  // pending fuel.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget - lib.fuel(), cost * kThreads * kCallsPerThread);
  // Xor does not depend on order, so however the commits interleave, 1600 equal contributions
  // cancel out.
  EXPECT_EQ(lib.signature(), signature) << "an even number of identical calls";
}

TEST(MeteredFuel, UnwoundFramesStayPendingUntilTheNextNormalExit) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* thrower = lib.function<ThrowFn>("workload_throw");
  auto* nothing = lib.function<VoidFn>("workload_nothing");
  // Measured alone first, so it can be subtracted from the commit that also carries the unwound
  // frames' charges.
  const int64_t nothing_cost = lib.cost(nothing);
  std::vector<int64_t> unwound_charges;
  for (int round = 0; round < 2; ++round) {
    lib.fuel() = 1000000;
    const uint64_t signature = lib.signature();
    EXPECT_THROW(thrower(3), std::runtime_error);
    EXPECT_EQ(lib.fuel(), 1000000) << "nothing committed while unwinding";
    EXPECT_EQ(lib.signature(), signature);
    nothing();
    // If nothing() costs 2 and 999950 is left, the unwound frames account for 1000000 - 999950 - 2
    // = 48.
    unwound_charges.push_back(1000000 - lib.fuel() - nothing_cost);
    EXPECT_NE(lib.signature(), signature) << "the unwound frames' constants are folded now";
  }
  EXPECT_GT(unwound_charges[0], 0);
  // A second round with the same charge shows that the first left nothing pending behind.
  EXPECT_EQ(unwound_charges[0], unwound_charges[1]);
}

TEST(MeteredFuel, ExceptionCaughtInMeteredCodeIsCommittedAtItsReturn) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* catcher = lib.function<CatchFn>("workload_catch");
  const int64_t first = lib.cost(catcher, 3);
  EXPECT_GT(first, 0);
  // Charges left pending by the caught exception would make this second call dearer than the
  // first.
  EXPECT_EQ(lib.cost(catcher, 3), first);
}

// --- the pass's rewrites ---------------------------------------------------------

struct ShapeBuild {
  // Used in failure messages and to find the reference build, which must be named
  // O2_block_by_block.
  const char* name;
  const char* path;
};

// The shapes at -O1, -O2, -O3 and at -O2 with each rewrite off, and with
// all of them off (block by block), the reference.
const ShapeBuild kShapeBuilds[] = {
#include "shape_builds.inc"
};

struct ShapeRun {
  int64_t result, cost;
  uint64_t signature_change;
};

// Does the work of cost() by hand because that discards the function's return value, which is
// compared here too.
ShapeRun runShape(Metered& lib, const char* shape, int64_t input) {
  auto* fn = lib.function<ComputeFn64>(shape);
  const uint64_t before = lib.signature();
  ShapeRun run{};
  lib.fuel() = int64_t{1} << 40;
  run.result = fn(input);
  run.cost = (int64_t{1} << 40) - lib.fuel();
  run.signature_change = before ^ lib.signature();
  return run;
}

// Selects for short arms, registers for the pending counters, inline
// commits, folded loop signatures, inlined recursion: each build must
// consume exactly the fuel, and fold exactly the constants, of
// block-by-block counting, across branch shapes, loops, recursion,
// callbacks from unmetered code and exceptions.
TEST(MeteredRewrites, FuelAndSignatureAreThoseOfBlockByBlockCounting) {
  const char* const shapes[] = {"shape_triangle",       "shape_diamonds", "shape_arm_with_call",
                                "shape_switch",         "shape_loops",    "shape_recursion",
                                "shape_recursive_walk", "shape_callback", "shape_exceptions"};
  const int64_t inputs[] = {0, 1, 2, 3, 7, 30, 63, 100, 257};
  const ShapeBuild* reference = nullptr;
  for (const ShapeBuild& build : kShapeBuilds) {
    if (std::string(build.name) == "O2_block_by_block") reference = &build;
  }
  // Stops the test before the null pointer is dereferenced if the list has no such build.
  ASSERT_NE(reference, nullptr);
  Metered& expected_lib = workload(reference->path);
  for (const char* shape : shapes) {
    for (int64_t input : inputs) {
      // Each build runs each shape and input once and in the same order, so effects of a first
      // call fall on the same step in all of them.
      const ShapeRun expected = runShape(expected_lib, shape, input);
      // Without this, builds that charged nothing at all would agree with each other and pass.
      EXPECT_GT(expected.cost, 0);
      for (const ShapeBuild& build : kShapeBuilds) {
        if (&build == reference) continue;
        SCOPED_TRACE(std::string(shape) + "(" + std::to_string(input) + ") built " + build.name +
                     ", against " + reference->name);
        const ShapeRun run = runShape(workload(build.path), shape, input);
        EXPECT_EQ(run.result, expected.result);
        EXPECT_EQ(run.cost, expected.cost);
        EXPECT_EQ(run.signature_change, expected.signature_change);
      }
    }
  }
}

// --- memory accounting --------------------------------------------------------

using AllocFn = void*(size_t);
using ReallocFn = void*(void*, size_t, size_t);
using DeallocFn = void(void*, size_t);

TEST(MeteredMemory, FollowsTheAccountingTable) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* alloc = lib.function<AllocFn>("workload_alloc");
  auto* realloc_fn = lib.function<ReallocFn>("workload_realloc");
  auto* dealloc = lib.function<DeallocFn>("workload_dealloc");
  lib.resetMemory();
  lib.fuel() = int64_t{1} << 40;

  struct Expected {
    const char* step;
    int64_t curr, max, total;
  };
  auto check = [&](const Expected& e) {
    SCOPED_TRACE(e.step);
    const Counters c = lib.counters();
    EXPECT_EQ(c.curr, e.curr);
    EXPECT_EQ(c.max, e.max);
    EXPECT_EQ(c.total, e.total);
  };
  void* a = alloc(100);
  // The peak lags behind: the figures fit a maximum taken from curr before the request is added.
  // It is 0 here, 100 after the next allocation and 150 after the one following.
  check({"allocate 100", 100, 0, 100});
  void* b = alloc(50);
  check({"allocate 50", 150, 100, 150});
  b = realloc_fn(b, 50, 20);
  // Shrinking lowers curr by 30 but leaves total at 150; growing from 20 to 80 below adds the
  // difference of 60 to both.
  check({"reallocate 50 -> 20", 120, 150, 150});
  b = realloc_fn(b, 20, 80);
  check({"reallocate 20 -> 80", 180, 150, 210});
  dealloc(a, 100);
  // curr had reached 180, yet the peak stays at 150: a release does not raise it.
  check({"release 100", 80, 150, 210});
  void* host_block = host_alloc(500, 8);  // the host's own, unaccounted
  dealloc(host_block, 500);
  check({"release a 500-byte host block", -420, 150, 210});
  void* c = alloc(10);
  check({"allocate 10", -410, 150, 220});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  // Handed straight to the host, since the accounting has already been checked. The other two
  // blocks were released above.
  host_dealloc(b, 80, 8);
  host_dealloc(c, 10, 8);
}

TEST(MeteredMemory, FailedAllocationAndReallocationStillCount) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* alloc = lib.function<AllocFn>("workload_alloc");
  auto* realloc_fn = lib.function<ReallocFn>("workload_realloc");
  lib.resetMemory();
  EXPECT_EQ(alloc(kFailingSize), nullptr);
  Counters c = lib.counters();
  // The size is counted whether or not the host delivers, so a null result still moves curr and
  // total by the full 2^40.
  EXPECT_EQ(c.curr, static_cast<int64_t>(kFailingSize));
  EXPECT_EQ(c.total, static_cast<int64_t>(kFailingSize));
  EXPECT_EQ(c.max, 0);

  lib.resetMemory();
  void* block = host_alloc(16, 8);
  EXPECT_EQ(realloc_fn(block, 16, kFailingSize), nullptr);
  c = lib.counters();
  // A reallocation counts the difference between the new and old sizes even when it fails, here
  // 2^40 - 16.
  EXPECT_EQ(c.curr, static_cast<int64_t>(kFailingSize - 16));
  EXPECT_EQ(c.total, static_cast<int64_t>(kFailingSize - 16));
  host_dealloc(block, 16, 8);
}

TEST(MeteredMemory, StandardOperatorsAreAccountedAtTheirCallSites) {
  Metered& lib = workload(ZOR_WORKLOAD_O2);
  auto* new_fn = lib.function<void*(int, size_t)>("workload_new");
  auto* delete_fn = lib.function<void(int, void*, size_t)>("workload_delete");
  const char* forms[] = {"new",          "new[]",          "new nothrow",
                         "new[] nothrow", "new align",      "new[] align",
                         "new align nothrow", "new[] align nothrow"};
  // The index selects the same form for new and delete, keeping the pair matched, and must follow
  // the order of the names above.
  for (int form = 0; form < 8; ++form) {
    SCOPED_TRACE(forms[form]);
    lib.resetMemory();
    void* block = new_fn(form, 192);
    ASSERT_NE(block, nullptr);
    Counters c = lib.counters();
    EXPECT_EQ(c.curr, 192);
    EXPECT_EQ(c.total, 192);
    delete_fn(form, block, 192);
    c = lib.counters();
    EXPECT_EQ(c.curr, 0);
    EXPECT_EQ(c.total, 192);
    // The one allocation started from a current figure of 0, and the delete does not raise the
    // peak to 192.
    EXPECT_EQ(c.max, 0);
  }
}

// --- one copy per function ------------------------------------------------------

TEST(MeteredInlineCopies, MeteredCallersChargeAndUnmeteredOnesDoNotInEitherLinkOrder) {
  // Linkers normally merge an inline function's copies and keep the first one met, so both orders
  // are tried to show that neither caller ends up with the other's copy.
  for (const char* path : {ZOR_CALLERS_METERED_FIRST, ZOR_CALLERS_UNMETERED_FIRST}) {
    SCOPED_TRACE(path);
    Metered& lib = workload(path);
    struct Caller {
      const char* name;
      bool metered;
    };
    const Caller callers[] = {{"metered_caller", true},
                              {"unmetered_caller", false},
                              {"metered_virtual_caller", true},
                              {"unmetered_virtual_caller", false}};
    // Indexed by two bools: the row tells virtual callers from plain ones, the column metered from
    // unmetered.
    int results[2][2] = {};
    for (const Caller& caller : callers) {
      SCOPED_TRACE(caller.name);
      auto* fn = lib.function<int(int)>(caller.name);
      const uint64_t signature = lib.signature();
      const int64_t cost = lib.cost(fn, 7);
      if (caller.metered) {
        EXPECT_GT(cost, 10) << "the metered copy's loop is charged";
        EXPECT_NE(lib.signature(), signature);
      } else {
        EXPECT_EQ(cost, 0);
        EXPECT_EQ(lib.signature(), signature);
      }
      const bool is_virtual = std::string(caller.name).find("virtual") != std::string::npos;
      // Called again for its value, as cost() above threw the first one away.
      results[is_virtual][caller.metered] = fn(7);
    }
    // Both copies compute the same thing.
    EXPECT_EQ(results[0][0], results[0][1]);
    EXPECT_EQ(results[1][0], results[1][1]);
  }
}

}  // namespace
