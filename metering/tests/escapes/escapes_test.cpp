// Accounted escape routes: bulk work that metered code hands to the C
// library's routines runs in the metered routines instead, costs fuel in
// proportion to its size, and gives the C library's results. The fixture is
// a metered library loaded as a plug-in is; this executable is its host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Supplies C-linkage allocation functions, then checks a dynamically loaded library in two ways:
// by the fuel its routines use and by their results against the C library's. The tests reach the
// library through one shared BulkRoutes object, which looks routines up by name and holds a
// pointer to the library's own fuel counter. Fuel tests go through cost(), which refills that
// counter before a call and reads what is left after it. Result tests call the routines directly
// on one copy of the data, run the standard function on another, and compare whole buffers, so
// that stray writes show too.
extern "C" __attribute__((visibility("default"))) void* host_alloc(size_t size, size_t align) {
  // aligned_alloc traditionally wants a size that is a multiple of the alignment, so the size is
  // rounded up: 10 bytes at alignment 8 become (10 + 7) / 8 * 8 = 16. The alignment must not be
  // zero, as it is the divisor.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}
extern "C" __attribute__((visibility("default"))) void* host_realloc(void* ptr, size_t, size_t,
                                                                     size_t new_size) {
  // The allocator keeps track of the old block's size itself, so only the pointer and the new size
  // are passed on.
  return std::realloc(ptr, new_size);
}
extern "C" __attribute__((visibility("default"))) void host_dealloc(void* ptr, size_t, size_t) {
  // free() takes blocks from both aligned_alloc and realloc, so size and alignment are not needed.
  std::free(ptr);
}
extern "C" __attribute__((visibility("default"))) void host_alloc_error(size_t, size_t) {
  std::abort();
}

namespace {

class BulkRoutes {
 public:
  BulkRoutes() {
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
    // not in the middle of a test. RTLD_LOCAL keeps the library's names out of the global scope,
    // which is why lookups go through the handle.
    handle_ = dlopen(ZOR_BULK_ROUTES, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // This is the library's live counter, not a copy. The runtime starts it at 10000 and exits the
    // process when a charge takes it below zero, which would end the whole test run, so it is
    // raised at once.
    fuel_ = symbol<int64_t>("__fuel_remaining");
    *fuel_ = int64_t{1} << 60;  // the result tests call the routines directly
  }

  // T is taken on trust: dlsym returns an untyped address, and nothing checks it against the
  // definition in the library.
  template <typename T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
    return static_cast<T*>(address);
  }
  // Fn is a function type such as CopyFn, not a pointer type. It has to match the routine's real
  // signature, since the cast hides a mismatch.
  template <typename Fn>
  Fn* function(const char* name) const {
    return reinterpret_cast<Fn*>(symbol<void>(name));
  }

  // Fuel consumed by one call of fn(args...), with an ample budget.
  template <typename Fn, typename... Args>
  int64_t cost(Fn* fn, Args... args) {
    *fuel_ = int64_t{1} << 60;
    fn(args...);
    // Metered functions commit their pending fuel when they return, so the counter already holds
    // the full charge here. A call that used 5 units leaves 2^60 - 5, and the difference gives 5.
    return (int64_t{1} << 60) - *fuel_;
  }

 private:
  void* handle_ = nullptr;
  int64_t* fuel_ = nullptr;
};

// Loaded on first use and then shared by the tests, including its fuel counter. If the constructor
// throws, the static stays uninitialised and the next call tries again. The handle is never
// closed, so looked-up pointers stay valid.
BulkRoutes& routes() {
  static BulkRoutes loaded;
  return loaded;
}

using CopyFn = void*(void*, const void*, size_t);
using SetFn = void*(void*, int, size_t);

constexpr size_t kMiB = size_t{1} << 20;

// --- fuel --------------------------------------------------------------------

// Each bulk route, at 10 and 100 MiB: ten times the bytes, ten times the
// fuel (the call's own blocks are a few units beside millions), and at
// least one unit per 8-byte word.
TEST(BulkFuel, GrowsInProportionToTheBytes) {
  std::vector<unsigned char> source(100 * kMiB, 'a'), dest(100 * kMiB);
  source.back() = '\0';
  struct Route {
    const char* name;
    std::function<int64_t(size_t)> cost;
  };
  BulkRoutes& lib = routes();
  auto* memcpy_fn = lib.function<CopyFn>("bulk_memcpy");
  auto* memmove_fn = lib.function<CopyFn>("bulk_memmove");
  auto* indirect_fn = lib.function<CopyFn>("bulk_memcpy_indirect");
  auto* memset_fn = lib.function<SetFn>("bulk_memset");
  auto* memcmp_fn = lib.function<int(const void*, const void*, size_t)>("bulk_memcmp");
  auto* strlen_fn = lib.function<size_t(const char*)>("bulk_strlen");
  auto* vector_fn = lib.function<size_t(size_t)>("bulk_vector_copy");
  // The lambdas capture the buffers and lib by reference, so the table must not outlive this
  // scope. The memcmp entry compares source with itself, so no difference can end the scan early.
  const Route table[] = {
      {"memcpy", [&](size_t n) { return lib.cost(memcpy_fn, dest.data(), source.data(), n); }},
      {"memmove", [&](size_t n) { return lib.cost(memmove_fn, dest.data(), source.data(), n); }},
      {"memcpy through a pointer",
       [&](size_t n) { return lib.cost(indirect_fn, dest.data(), source.data(), n); }},
      {"memset", [&](size_t n) { return lib.cost(memset_fn, dest.data(), 7, n); }},
      {"memcmp", [&](size_t n) { return lib.cost(memcmp_fn, source.data(), source.data(), n); }},
      {"strlen",
       [&](size_t n) {
         // Puts the terminator at the end of the measured length, so strlen scans n - 1 bytes.
         source[n - 1] = '\0';
         const int64_t fuel = lib.cost(strlen_fn, reinterpret_cast<const char*>(source.data()));
         // Without this the 100 MiB run would stop at the terminator left by the 10 MiB run, and
         // the ratio would be near 1.
         source[n - 1] = 'a';
         return fuel;
       }},
      {"std::vector copy", [&](size_t n) { return lib.cost(vector_fn, n); }},
  };
  for (const Route& route : table) {
    SCOPED_TRACE(route.name);
    const int64_t ten = route.cost(10 * kMiB);
    const int64_t hundred = route.cost(100 * kMiB);
    EXPECT_GE(ten, static_cast<int64_t>(10 * kMiB / 8));
    const double ratio = static_cast<double>(hundred) / static_cast<double>(ten);
    // A fixed cost c beside a proportional cost m gives a ratio of 10 - 9c / (m + c). At the
    // minimum m of 1,310,720 units, the tolerance of 0.05 leaves room for a c of roughly 7,300.
    EXPECT_NEAR(ratio, 10.0, 0.05) << "10 MiB: " << ten << ", 100 MiB: " << hundred;
  }
}

// A copy through memcpy costs the same order of fuel as the algorithm's own
// copy loop: word by word against byte by byte, so less, but not nothing.
TEST(BulkFuel, IsOfTheOrderOfTheSameCopyAsALoop) {
  std::vector<unsigned char> source(10 * kMiB, 'b'), dest(10 * kMiB);
  BulkRoutes& lib = routes();
  const int64_t by_memcpy =
      lib.cost(lib.function<CopyFn>("bulk_memcpy"), dest.data(), source.data(), source.size());
  const int64_t by_loop =
      lib.cost(lib.function<void(unsigned char*, const unsigned char*, size_t)>("loop_copy"),
               dest.data(), source.data(), source.size());
  // The loop must cost less than twenty times the memcpy: if it takes 40 million units, memcpy has
  // to take more than 2 million.
  EXPECT_GT(by_memcpy * 20, by_loop) << "memcpy " << by_memcpy << ", loop " << by_loop;
  EXPECT_LT(by_memcpy, by_loop);
}

TEST(BulkFuel, QsortAndBsearchCostFuelPerComparison) {
  BulkRoutes& lib = routes();
  auto* sort = lib.function<void(int*, size_t)>("bulk_qsort_ints");
  auto* search = lib.function<const int*(int, const int*, size_t)>("bulk_bsearch_ints");
  std::vector<int> small(1000), large(10000);
  // A fixed seed gives the same elements, and so the same comparisons, on every run.
  std::mt19937 random(7);
  for (int& v : small) v = static_cast<int>(random());
  for (int& v : large) v = static_cast<int>(random());
  const int64_t small_cost = lib.cost(sort, small.data(), small.size());
  const int64_t large_cost = lib.cost(sort, large.data(), large.size());
  // n log n: 10x the elements, about 13x the comparisons.
  EXPECT_GT(large_cost, small_cost * 10);
  EXPECT_GT(small_cost, 1000 * 10);  // at least ~log2(1000) comparisons each
  // Has to come after the sort was measured: that call sorted large in place, as the binary search
  // requires. The key is read from the array, so it is present.
  EXPECT_GT(lib.cost(search, large[5000], large.data(), large.size()), 13);
}

// --- results: the same as the C library's ---------------------------------------

TEST(BulkResults, CopiesAndFillsMatchTheCLibrary) {
  BulkRoutes& lib = routes();
  auto* memcpy_fn = lib.function<CopyFn>("bulk_memcpy");
  auto* memmove_fn = lib.function<CopyFn>("bulk_memmove");
  auto* memset_fn = lib.function<SetFn>("bulk_memset");
  std::vector<unsigned char> pattern(300);
  // 7 is odd, so any 256 consecutive bytes of the pattern are distinct and a byte copied from a
  // nearby wrong position shows up.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
  // Sizes around the word size; overlapping moves in both directions.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100, 255}) {
    for (int shift : {-9, -8, -1, 0, 1, 3, 8, 13}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " shift=" + std::to_string(shift));
      // Offset 20 leaves room for each shift: the lowest write starts at 20 - 9 = 11, and the
      // highest ends at 20 + 13 + 255 = 288, within the 300 bytes.
      std::vector<unsigned char> expected = pattern, actual = pattern;
      std::memmove(expected.data() + 20 + shift, expected.data() + 20, n);
      EXPECT_EQ(memmove_fn(actual.data() + 20 + shift, actual.data() + 20, n),
                actual.data() + 20 + shift);
      EXPECT_EQ(actual, expected);
    }
    // One zero byte on either side of the n copied ones acts as a guard, also when n is 0.
    std::vector<unsigned char> expected(n + 2, 0), actual(n + 2, 0);
    std::memcpy(expected.data() + 1, pattern.data(), n);
    memcpy_fn(actual.data() + 1, pattern.data(), n);
    EXPECT_EQ(actual, expected) << "memcpy n=" << n;
    std::memset(expected.data() + 1, 0xa5, n);
    memset_fn(actual.data() + 1, 0x1a5, n);  // converted to unsigned char, as memset does
    EXPECT_EQ(actual, expected) << "memset n=" << n;
  }
}

// The C standard fixes only the sign of a comparison's result, so results of 1 and 37 must count
// as equal.
int sign(int x) { return (x > 0) - (x < 0); }

TEST(BulkResults, ComparisonsAndSearchesMatchTheCLibrary) {
  BulkRoutes& lib = routes();
  auto* memcmp_fn = lib.function<int(const void*, const void*, size_t)>("bulk_memcmp");
  auto* memchr_fn = lib.function<const void*(const void*, int, size_t)>("bulk_memchr");
  auto* strcmp_fn = lib.function<int(const char*, const char*)>("bulk_strcmp");
  auto* strncmp_fn = lib.function<int(const char*, const char*, size_t)>("bulk_strncmp");
  auto* strchr_fn = lib.function<const char*(const char*, int)>("bulk_strchr");
  auto* strrchr_fn = lib.function<const char*(const char*, int)>("bulk_strrchr");
  auto* strstr_fn = lib.function<const char*(const char*, const char*)>("bulk_strstr");
  auto* strspn_fn = lib.function<size_t(const char*, const char*)>("bulk_strspn");
  auto* strcspn_fn = lib.function<size_t(const char*, const char*)>("bulk_strcspn");
  auto* strlen_fn = lib.function<size_t(const char*)>("bulk_strlen");
  struct Pair {
    const char* a;
    const char* b;
  };
  // The pairs include a difference in the tenth byte, past the first 8-byte word, and 0xff against
  // 0x01, whose order would flip if bytes were compared as signed. "aab" makes strstr restart
  // after partial matches.
  const Pair pairs[] = {{"", ""},           {"a", ""},          {"", "a"},
                        {"abc", "abd"},     {"abd", "abc"},     {"abcdefghij", "abcdefghij"},
                        {"abcdefghiz", "abcdefghij"}, {"\xff", "\x01"}, {"hello", "hell"},
                        {"aaaaaaaaab", "aab"}, {"needle in a haystack", "a h"}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string("'") + p.a + "' '" + p.b + "'");
    // Includes the shorter string's terminator yet stays inside both arrays: "hello" and "hell"
    // give 5, so 'o' is compared with the zero byte.
    const size_t n = std::min(std::strlen(p.a), std::strlen(p.b)) + 1;
    EXPECT_EQ(sign(memcmp_fn(p.a, p.b, n)), sign(std::memcmp(p.a, p.b, n)));
    EXPECT_EQ(sign(strcmp_fn(p.a, p.b)), sign(std::strcmp(p.a, p.b)));
    for (size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{100}}) {
      EXPECT_EQ(sign(strncmp_fn(p.a, p.b, k)), sign(std::strncmp(p.a, p.b, k))) << "k=" << k;
    }
    EXPECT_EQ(strstr_fn(p.a, p.b), std::strstr(p.a, p.b));
    EXPECT_EQ(strspn_fn(p.a, p.b), std::strspn(p.a, p.b));
    EXPECT_EQ(strcspn_fn(p.a, p.b), std::strcspn(p.a, p.b));
    EXPECT_EQ(strlen_fn(p.a), std::strlen(p.a));
    // For 0, strchr and strrchr must return the terminator's address. 0x1ff must be reduced to the
    // byte 0xff, which one of the strings contains.
    for (int c : {int{'a'}, int{'h'}, int{'z'}, 0, 0x1ff}) {
      EXPECT_EQ(strchr_fn(p.a, c), std::strchr(p.a, c)) << "c=" << c;
      EXPECT_EQ(strrchr_fn(p.a, c), std::strrchr(p.a, c)) << "c=" << c;
      // The length leaves out the terminator, so searching for 0 finds nothing here.
      EXPECT_EQ(memchr_fn(p.a, c, std::strlen(p.a)), std::memchr(p.a, c, std::strlen(p.a)));
    }
  }
}

TEST(BulkResults, StringCopiesMatchTheCLibrary) {
  BulkRoutes& lib = routes();
  auto* strcpy_fn = lib.function<char*(char*, const char*)>("bulk_strcpy");
  auto* strncpy_fn = lib.function<char*(char*, const char*, size_t)>("bulk_strncpy");
  auto* strcat_fn = lib.function<char*(char*, const char*)>("bulk_strcat");
  for (const char* text : {"", "x", "exactly8", "a somewhat longer text of 35 bytes."}) {
    SCOPED_TRACE(text);
    // The longest result is 35 + 5 bytes and a terminator, 41 in all. The '#' fill makes writes
    // beyond the result visible.
    char expected[64], actual[64];
    std::memset(expected, '#', sizeof expected);
    std::memset(actual, '#', sizeof actual);
    EXPECT_EQ(strcpy_fn(actual, text), actual);
    std::strcpy(expected, text);
    EXPECT_EQ(std::memcmp(actual, expected, sizeof actual), 0);
    strcat_fn(actual, "+tail");
    std::strcat(expected, "+tail");
    EXPECT_EQ(std::memcmp(actual, expected, sizeof actual), 0);
    for (size_t n : {size_t{0}, size_t{3}, size_t{20}}) {  // truncated, and padded with zeros
      std::memset(expected, '#', sizeof expected);
      std::memset(actual, '#', sizeof actual);
      strncpy_fn(actual, text, n);
      std::strncpy(expected, text, n);
      // The whole buffer is compared as bytes because a truncated strncpy leaves no terminator:
      // with n = 3, "exactly8" becomes "exa" followed by '#'.
      EXPECT_EQ(std::memcmp(actual, expected, sizeof actual), 0) << "n=" << n;
    }
  }
}

TEST(BulkResults, QsortSortsAndBsearchFinds) {
  BulkRoutes& lib = routes();
  auto* sort = lib.function<void(int*, size_t)>("bulk_qsort_ints");
  auto* search = lib.function<const int*(int, const int*, size_t)>("bulk_bsearch_ints");
  std::mt19937 random(11);
  enum Shape { kRandom, kSorted, kReversed, kEqual, kOrganPipe };
  for (size_t n : {0, 1, 2, 3, 10, 17, 101, 1000, 5000})
  for (Shape shape : {kRandom, kSorted, kReversed, kEqual, kOrganPipe}) {
    SCOPED_TRACE("n=" + std::to_string(n) + " shape=" + std::to_string(shape));
    std::vector<int> values(n);
    for (size_t i = 0; i < n; ++i) {
      const int k = static_cast<int>(i);
      // Random values run from -25 to 24. The organ pipe rises and falls: n = 10 gives 0 1 2 3 4 5
      // 4 3 2 1.
      values[i] = shape == kRandom     ? static_cast<int>(random() % 50) - 25  // with repeats
                  : shape == kSorted   ? k
                  : shape == kReversed ? -k
                  : shape == kEqual    ? 3
                                       : std::min(k, static_cast<int>(n) - k);
    }
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end());
    sort(values.data(), values.size());
    EXPECT_EQ(values, expected);
    // -26 and 25 lie just outside the random range and must not be found; -25 and 24 are its ends.
    for (int key : {-26, -25, 0, 7, 24, 25}) {
      if (shape != kRandom) break;
      const int* found = search(key, values.data(), values.size());
      const bool present = std::binary_search(expected.begin(), expected.end(), key);
      // Only presence and value are checked, not the address, because bsearch may return any of
      // several equal elements.
      ASSERT_EQ(found != nullptr, present) << "key=" << key;
      if (found != nullptr) EXPECT_EQ(*found, key);
    }
  }
}

}  // namespace
