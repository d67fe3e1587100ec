// main() of every workload of the metering benchmark (see harness.h).
//
// Usage: <workload> SIZE
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

// Present only when the metering runtime is linked in.
extern "C" __attribute__((weak)) int64_t __fuel_remaining;
extern "C" __attribute__((weak)) uint64_t __runtime_signature;

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const uint64_t size = argc == 2 ? std::strtoull(argv[1], &end, 10) : 0;
  // The argument count is tested first because end is still null when argc is not 2. An empty
  // argument parses as 0 and is refused by size, while "12x" leaves end at 'x'.
  if (argc != 2 || size == 0 || *end != '\0') {
    std::fprintf(stderr, "usage: %s SIZE (a positive integer)\n", argv[0]);
    return 2;
  }
  const int64_t budget = int64_t{1} << 62;
  // An undefined weak symbol has a null address, so this test must come before any access to
  // either meter.
  const bool metered = &__fuel_remaining != nullptr;
  if (metered) __fuel_remaining = budget;
  const double start = now();
  const uint64_t checksum = run_workload(size);
  const double seconds = now() - start;
  std::printf("checksum %llu\nseconds %.6f\n", static_cast<unsigned long long>(checksum), seconds);
  // Fuel counts down from budget, so the difference is what the call used: a remainder of budget -
  // 500 prints 500.
  if (metered) {
    std::printf("fuel %lld\nsignature %llu\n", static_cast<long long>(budget - __fuel_remaining),
                static_cast<unsigned long long>(__runtime_signature));
  }
  return 0;
}
