// Bulk work through the C library's routines, metered (sent to the metered
// routines) beside plain (the C library's own), in one process: the fuel a
// 100 MiB call costs metered, and the ratio of the median times of 7
// alternating runs. Pin it to one processor (taskset) so both share a core.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Opens one shared library and finds its exports by name. main makes two, metered and plain, and
// passes each to the same routes, so both sides run identical calls. The handle stays open, which
// keeps the returned function pointers valid.
struct Library {
  explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // A null here also tells main to skip setting and reading the counter.
    fuel = static_cast<int64_t*>(dlsym(handle, "__fuel_remaining"));  // null when plain
  }
  // Fn must match the export's real signature, since the cast cannot check it.
  template <typename Fn>
  Fn* function(const char* name) const {
    void* address = dlsym(handle, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<Fn*>(address);
  }
  void* handle;
  int64_t* fuel;
};

constexpr int64_t kBudget = int64_t{1} << 60;
// Odd, so the sorted times have one middle element, index 3 of 7.
constexpr int kRuns = 7;

}  // namespace

int main() {
  const Library metered(ZOR_BENCH_METERED), plain(ZOR_BENCH_PLAIN);
  const size_t n = size_t{100} << 20;
  std::vector<unsigned char> source(n, 'a'), dest(n, 1);
  // The only zero byte is the last, so strlen scans 104857599 bytes before it stops.
  source.back() = '\0';
  // 104857600 / 40 gives 2621440 ints.
  std::vector<int> values(n / 40);
  using Copy = void*(void*, const void*, size_t);
  struct Route {
    const char* name;
    std::function<void(const Library&)> run;
  };
  const Route routes[] = {
      {"memcpy", [&](const Library& l) { l.function<Copy>("bulk_memcpy")(dest.data(), source.data(), n); }},
      {"memmove", [&](const Library& l) { l.function<Copy>("bulk_memmove")(dest.data(), source.data(), n); }},
      {"memset", [&](const Library& l) { l.function<void*(void*, int, size_t)>("bulk_memset")(dest.data(), 1, n); }},
      {"memcmp", [&](const Library& l) {
         // Comparing the buffer with itself means no difference can end the scan early.
         l.function<int(const void*, const void*, size_t)>("bulk_memcmp")(source.data(), source.data(), n);
       }},
      {"strlen", [&](const Library& l) {
         l.function<size_t(const char*)>("bulk_strlen")(reinterpret_cast<const char*>(source.data()));
       }},
      {"vector copy", [&](const Library& l) { l.function<size_t(size_t)>("bulk_vector_copy")(n); }},
      {"qsort ints", [&](const Library& l) {
         // The previous run left the array sorted, so each run refills it with the same scattered
         // order. The product is 64-bit and the cast keeps its low 32 bits: i = 1 gives
         // -1640531535. The refill is timed for both libraries.
         for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 2654435761u);
         l.function<void(int*, size_t)>("bulk_qsort_ints")(values.data(), values.size());
       }},
  };
  std::printf("100 MiB per call (qsort: 2.6 M ints), median of %d alternating runs\n", kRuns);
  std::printf("%-12s %16s %22s\n", "route", "fuel metered", "time metered / plain");
  for (const Route& route : routes) {
    std::vector<double> times[2];
    int64_t fuel = 0;
    for (int run = 0; run < kRuns; ++run) {
      for (int which = 0; which < 2; ++which) {
        const Library& library = which == 0 ? metered : plain;
        // Refilled before each run, so the subtraction below gives the use of that run alone.
        if (library.fuel != nullptr) *library.fuel = kBudget;
        const auto start = std::chrono::steady_clock::now();
        route.run(library);
        const auto end = std::chrono::steady_clock::now();
        // The plain library leaves this untouched, so the last metered run's figure is printed.
        if (library.fuel != nullptr) fuel = kBudget - *library.fuel;
        times[which].push_back(std::chrono::duration<double>(end - start).count());
      }
    }
    for (auto& t : times) std::sort(t.begin(), t.end());
    // Metered median over plain median: 1.05 means 5% slower.
    std::printf("%-12s %16lld %22.2f\n", route.name, static_cast<long long>(fuel),
                times[0][kRuns / 2] / times[1][kRuns / 2]);
  }
  return 0;
}
