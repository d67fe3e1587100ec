/*
 * Looks up cuLaunchHostFunc in the CUDA driver on the first call and keeps the answer, null
 * included, so a failed lookup is not retried.
 */
#include "simdevice/cublas/src/queue.h"

#include <dlfcn.h>

namespace simcublas {

LaunchHostFunc driver_launch_host_func() {
  static const LaunchHostFunc launch = [] {
    void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (driver == nullptr) driver = dlopen("libcuda.so.1", RTLD_LAZY);
    if (driver == nullptr) return LaunchHostFunc{nullptr};
    return reinterpret_cast<LaunchHostFunc>(dlsym(driver, "cuLaunchHostFunc"));
  }();
  return launch;
}

}  // namespace simcublas
