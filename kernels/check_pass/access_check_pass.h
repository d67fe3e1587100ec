// The access-check pass: makes every memory access of a kernel module
// visible to the simulated device's checking mode.
//
// Before each load, store, atomic read-modify-write and compare-and-swap
// whose address is not provably the thread's own (an alloca, a byval
// argument, a thread-local of the kernel shim), it inserts
//   %checked = call i8* @__zor_check_access(i8* %address, i64 size, i32 kind)
// and makes the access use %checked; memcpy, memmove and memset get
// @__zor_check_range for each of their ranges and run only when every
// range is allowed (check_abi.h says what the module's hooks then do).
// kind is 0 read, 1 write, 2 atomic (read-modify-writes, compare-and-swap
// and atomic loads and stores).
//
// Functions with the attribute disable_sanitizer_instrumentation
// (__attribute__((disable_sanitizer_instrumentation))) and the kernel
// shim's launch entry points (zor_shim::run_block, run_thread and
// signature<...>::call, zor_block_...: they read the launch's parameter
// copies) and the standard library's functions (through which the shim
// passes the parameters on; kernels that build with nvcc call none on
// device memory) are left as they are.
//
// The shim's block runner (zor_shim::run_block, zor_block_...) instead
// gets a call of @__zor_check_block_stack with its frame address at its
// entry: the threads' frames on the worker's own stack lie below it, and
// what lies above belongs to the host.
//
// The pass is required (it runs at -O0 too) and is placed at the start of
// the pipeline, before inlining, so that locals are still allocas it can
// recognise and the shim's parameter reads are still in the shim. It is
// idempotent: a function it has instrumented carries the attribute
// "zor-access-checked" and is not instrumented again.
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::checking {

inline constexpr const char* kCheckedAttribute = "zor-access-checked";
inline constexpr const char* kCheckAccessFunction = "__zor_check_access";
inline constexpr const char* kCheckRangeFunction = "__zor_check_range";
inline constexpr const char* kBlockStackFunction = "__zor_check_block_stack";

struct AccessCheckPass : llvm::PassInfoMixin<AccessCheckPass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

}  // namespace zor::checking
