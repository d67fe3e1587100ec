// Creates a context on device 0 with whatever driver the loader finds and
// prints the outcome: "ok", or the status and Display text of the error.
#include <cstdio>

#include "gantry/src/driver/safe/core.h"

int main() {
  auto ctx = gantry::CudaContext::create(0);
  if (ctx.ok()) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("%u %s\n", ctx.error().status(), ctx.error().display().c_str());
  return 1;
}
