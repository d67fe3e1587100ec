// Queues work of the simulated cuBLAS on a stream of the simulated device.
//
// A cuBLAS call checks its arguments when it is made and then queues its
// computation with the driver's cuLaunchHostFunc on the handle's stream,
// so that it runs in stream order: after the kernels and copies queued
// before it, before those queued after it, and concurrently with the host
// when the device runs streams asynchronously. Device memory is host
// memory on the simulated device, so the computation reads and writes the
// caller's device pointers directly.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "driver_abi/types.h"
#include "simdevice/cublas/src/status.h"

namespace simcublas {

// The driver's cuLaunchHostFunc, or null when no driver can be opened.
// Like NVIDIA's cuBLAS, this library opens the driver by its SONAME,
// libcuda.so.1, at run time: in a process that has opened the simulated
// driver already that is the same copy, and the library itself never
// depends on how the driver was built.
using LaunchHostFunc = CUresult (*)(CUstream, CUhostFn, void*);
LaunchHostFunc driver_launch_host_func();

struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;
  // The host function: runs the job once and frees it.
  static void run_and_free(void* job) {
    std::unique_ptr<Job> owned(static_cast<Job*>(job));
    owned->run();
  }
};

template <class F>
struct FunctionJob final : Job {
  explicit FunctionJob(F f) : f(std::move(f)) {}
  void run() override { f(); }
  F f;
};

// Queues `work` (a callable that copies everything it needs) on `stream`.
// A stream the driver refuses is CUBLAS_STATUS_EXECUTION_FAILED, as when a
// launch of cuBLAS's own kernels fails.
template <class F>
cublasStatus_t enqueue(CUstream stream, F work) {
  auto* job = new (std::nothrow) FunctionJob<F>(std::move(work));
  if (job == nullptr) return kStatusAllocFailed;
  LaunchHostFunc launch = driver_launch_host_func();
  if (launch == nullptr || launch(stream, &Job::run_and_free, job) != 0) {
    delete job;
    return kStatusExecutionFailed;
  }
  return kStatusSuccess;
}

// A scalar argument (alpha, beta) as the pointer mode says to read it: in
// host mode its value when the call is made, in device mode its address,
// read when the work runs.
template <class T>
struct Scalar {
  T value{};
  const T* device = nullptr;
  T get() const { return device != nullptr ? *device : value; }
};

template <class T>
cublasStatus_t take_scalar(int pointer_mode, const T* pointer, Scalar<T>* out) {
  if (pointer == nullptr) return kStatusInvalidValue;
  if (pointer_mode == kPointerModeDevice) {
    out->device = pointer;
  } else {
    out->value = *pointer;
  }
  return kStatusSuccess;
}

}  // namespace simcublas
