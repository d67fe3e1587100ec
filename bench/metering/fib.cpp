// Workload: the naive doubly recursive Fibonacci number of SIZE: a call and
// an exit for every few instructions of work.
#include "harness.h"

namespace {

uint64_t fib(uint64_t n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

}  // namespace

extern "C" uint64_t run_workload(uint64_t size) { return fib(size); }
