// Standard C++ in metered code: the table below names each header or
// container exercised by fixtures/standard_library.cpp and what its run
// must show. The fixture is built metered at -O0, -O1, -O2 and -O3 and
// unmetered, each a dlopened library with the plug-in's allocator and its
// own metering runtime; this executable plays the host (the allocator entry
// points, counting the host blocks alive) and reads the counters by name.
//
// Accounted: every byte metered code asks for moves the counters, and the
// current figure is back at its start once the work is done, with the peak
// raised above it and the host holding no more blocks than before. Rows that
// are not accounted say why, and the test holds them to what they do show,
// so that a change in either direction is seen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// --- the host's allocator, counting its live blocks ----------------------------

namespace {
std::atomic<int64_t> g_host_blocks{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) void* host_alloc(size_t size, size_t align) {
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block != nullptr) ++g_host_blocks;
  return block;
}
extern "C" __attribute__((visibility("default"))) void* host_realloc(void* ptr, size_t, size_t,
                                                                     size_t new_size) {
  return std::realloc(ptr, new_size);
}
extern "C" __attribute__((visibility("default"))) void host_dealloc(void* ptr, size_t, size_t) {
  --g_host_blocks;
  std::free(ptr);
}
extern "C" __attribute__((visibility("default"))) void host_alloc_error(size_t, size_t) {
  std::abort();
}

namespace {

struct Library {
  const char* level;
  const char* path;
  bool metered;
};

const Library kLibraries[] = {
    {"unmetered", ZOR_STD_UNMETERED, false}, {"-O0", ZOR_STD_O0, true},
    {"-O1", ZOR_STD_O1, true},               {"-O2", ZOR_STD_O2, true},
    {"-O3", ZOR_STD_O3, true},
};

class Loaded {
 public:
  explicit Loaded(const Library& library) {
    handle_ = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // The unmetered build refers to no counter and links none: it gets
    // counters of its own here, which nothing moves.
    if (!library.metered) {
      fuel_ = &unmetered_.fuel;
      signature_ = &unmetered_.signature;
      curr_ = &unmetered_.curr;
      max_ = &unmetered_.max;
      total_ = &unmetered_.total;
      return;
    }
    fuel_ = symbol<int64_t>("__fuel_remaining");
    signature_ = symbol<uint64_t>("__runtime_signature");
    curr_ = symbol<int64_t>("__curr_memory_usage");
    max_ = symbol<int64_t>("__max_memory_usage");
    total_ = symbol<int64_t>("__total_memory_usage");
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  template <typename T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
    return static_cast<T*>(address);
  }

  struct Run {
    int64_t result;
    int64_t fuel;
    uint64_t signature_change;
    int64_t curr_start, curr, max, total;
    int64_t host_blocks_left;
  };

  // One call of the case, from counters set as a host sets them: the
  // current figure at a nonzero start (as after earlier work), peak and
  // total at 0.
  Run run(const char* name, int input) {
    auto* fn = reinterpret_cast<int64_t (*)(int)>(symbol<void>(name));
    constexpr int64_t kBudget = int64_t{1} << 50;
    constexpr int64_t kStart = 1000;
    *fuel_ = kBudget;
    *curr_ = kStart;
    *max_ = kStart;
    *total_ = 0;
    const uint64_t signature = *signature_;
    const int64_t blocks = g_host_blocks.load();
    Run run{};
    run.result = fn(input);
    run.fuel = kBudget - *fuel_;
    run.signature_change = signature ^ *signature_;
    run.curr_start = kStart;
    run.curr = *curr_;
    run.max = *max_;
    run.total = *total_;
    run.host_blocks_left = g_host_blocks.load() - blocks;
    return run;
  }

 private:
  struct {
    int64_t fuel, curr, max, total;
    uint64_t signature;
  } unmetered_{};
  void* handle_ = nullptr;
  int64_t* fuel_;
  uint64_t* signature_;
  int64_t *curr_, *max_, *total_;
};

Loaded& loaded(const Library& library) {
  static std::vector<std::unique_ptr<Loaded>> all(std::size(kLibraries));
  const size_t index = static_cast<size_t>(&library - kLibraries);
  if (!all[index]) all[index] = std::make_unique<Loaded>(library);
  return *all[index];
}

enum class Shows {
  // Every allocation accounted: current back at its start, peak above it,
  // total moved, no host block left.
  kAccounted,
};

struct Row {
  const char* header;
  const char* function;
  Shows shows = Shows::kAccounted;
  const char* why = "";  // for rows not accounted
};

const Row kRows[] = {
    {"<vector>", "std_vector"},
    {"<string>", "std_string"},
    {"<map>", "std_map"},
    {"<unordered_map>", "std_unordered_map"},
    {"<deque>", "std_deque"},
    {"<list>", "std_list"},
    {"<set>", "std_set"},
    {"<queue> (priority_queue, queue)", "std_queue"},
    {"<regex> (its executor releases with an unsized delete[])", "std_regex"},
    {"<memory>: unique_ptr<T[]>, make_unique<T[]>, over-aligned and empty arrays",
     "std_unique_ptr_array"},
    {"<memory>: shared_ptr, make_shared, weak_ptr, shared_ptr<T[]>", "std_shared_ptr"},
    {"<algorithm>: sort, stable_sort, stable_partition, inplace_merge", "std_algorithm"},
    {"<optional>, <variant>", "std_optional_variant"},
    {"<functional>, <any>", "std_functional"},
    {"<new>, <stdexcept>: nothrow new undone by a throwing constructor, unwinding",
     "std_exceptions"},
};

constexpr int kInput = 60;

std::string describe(const Loaded::Run& run) {
  return "fuel " + std::to_string(run.fuel) + ", current " + std::to_string(run.curr_start) +
         " -> " + std::to_string(run.curr) + ", peak " + std::to_string(run.max) + ", total " +
         std::to_string(run.total) + ", host blocks left " + std::to_string(run.host_blocks_left);
}

TEST(StandardLibraryInMeteredCode, EachRowShowsWhatTheTableSays) {
  for (const Row& row : kRows) {
    const Loaded::Run reference = loaded(kLibraries[0]).run(row.function, kInput);
    for (const Library& library : kLibraries) {
      if (!library.metered) continue;
      const Loaded::Run run = loaded(library).run(row.function, kInput);
      SCOPED_TRACE(std::string(row.header) + " built " + library.level + ": " + describe(run) +
                   (row.shows == Shows::kAccounted ? "" : std::string(" (") + row.why + ")"));
      EXPECT_EQ(run.result, reference.result) << "the metered build computes what the unmetered does";
      EXPECT_GT(run.fuel, 0);
      switch (row.shows) {
        case Shows::kAccounted:
          EXPECT_EQ(run.curr, run.curr_start) << "every byte asked for is given back";
          EXPECT_GT(run.max, run.curr_start) << "the peak moves";
          EXPECT_GT(run.total, 0);
          EXPECT_EQ(run.host_blocks_left, 0);
          break;
      }
    }
  }
}

// AddressSanitizer's detection of stack use after return moves a function's
// locals to frames on a heap of its own, at run time and only for the
// functions whose locals stay in memory at their optimisation level. Metered
// code that compares the address of such a local with an unrelated one
// (libstdc++'s string insert asks whether its source lies inside the
// string's own short buffer) then takes a branch that depends on where the
// heap was placed, and its fuel with it: 17 units per string built, at -O1
// only. Without those frames (and in every uninstrumented build, which is
// what a host meters) the locals are on the thread's stack and the
// comparisons come out alike. The instrumented code reads this flag at each
// call, so the comparison below switches the frames off while it runs.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" int __asan_option_detect_stack_use_after_return;
#define ZOR_FAKE_STACK_FLAG 1
#endif
#endif
class [[maybe_unused]] FakeStackOff {
 public:
#ifdef ZOR_FAKE_STACK_FLAG
  FakeStackOff() : saved_(__asan_option_detect_stack_use_after_return) {
    __asan_option_detect_stack_use_after_return = 0;
  }
  ~FakeStackOff() { __asan_option_detect_stack_use_after_return = saved_; }

 private:
  int saved_;
#endif
};

// Fuel and signature depend only on the code: the same at -O1, -O2 and
// -O3, for every row, and the same on every call after the first (which
// also runs the library's one-time initialisations).
TEST(StandardLibraryInMeteredCode, FuelAndSignatureAreTheSameAtEveryOptimisationLevel) {
  const FakeStackOff fake_stack_off;
  const Library* const levels[] = {&kLibraries[2], &kLibraries[3], &kLibraries[4]};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.header);
    for (const Library* library : levels) loaded(*library).run(row.function, kInput);
    const Loaded::Run o1 = loaded(*levels[0]).run(row.function, kInput);
    for (const Library* library : levels) {
      SCOPED_TRACE(library->level);
      const Loaded::Run run = loaded(*library).run(row.function, kInput);
      EXPECT_EQ(run.fuel, o1.fuel);
      EXPECT_EQ(run.signature_change, o1.signature_change);
    }
  }
}

// The exact figures of one array case, counted by hand: 60 ints and 60
// doubles live together, then the ints' block is replaced by 120 ints.
TEST(StandardLibraryInMeteredCode, ArraysAreAccountedByTheBytesAskedFor) {
  const Loaded::Run run = loaded(kLibraries[3]).run("std_unique_ptr_array", kInput);
  // make_unique<int[]>(60): 240; new double[60]: 480; make_unique<string[]>(3):
  // 3 strings of 32 bytes plus the 8-byte cookie = 104; make_unique<char[]>(0):
  // 0; two 64-byte aligned lines: 128; string(50): 51; new int[120]: 480.
  EXPECT_EQ(run.total, 240 + 480 + 104 + 0 + 128 + 51 + 480);
  EXPECT_EQ(run.curr, run.curr_start);
  EXPECT_EQ(run.host_blocks_left, 0);
}

}  // namespace
