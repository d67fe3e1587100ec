// EscapeRoutesPass: closes the ways metered code could do work or hold
// memory that the meters do not see. It runs on every metered module just
// before the count (so at every optimisation level, on the code as
// written) and does two things:
//
//   - Sends bulk work to metered routines. Calls of memcpy, memmove,
//     memset, memcmp, strlen and the other string routines, qsort and
//     bsearch, and the llvm.memcpy/memmove/memset intrinsics unless their
//     size is a constant of at most kInlineBulkBytes, become calls of
//     __zor_metered_<name> (metering/libc/): plain loops built with the
//     metering pass, so that bulk work costs fuel like any other loop and
//     every block's charge stays a constant. Small constant sizes stay:
//     the code generator expands them into a few moves in place.
//   - Refuses, with an error at the call's source line that names the call
//     and what to use instead: the C allocator (malloc, free, strdup, ...;
//     new and the standard containers are accounted), any other external
//     function outside the allow-list of what metered code may call or
//     take the address of (mmap, syscall, threads, dlopen, setjmp, signal,
//     ...), inline assembly, references to the meters' own counters and
//     routines, static storage above kMaxStaticBytes, and stack
//     allocations of run-time size.
//
// The allow-list: the C++ runtime pieces the standard library needs
// (exceptions, tree and hash-table helpers, locales), libm, formatted
// output to the standard streams, locks and once-flags, clocks, the host's
// allocator entry points (accounted by the count), and every C++ function
// outside the standard library's namespaces, which only the plug-in itself
// (its metered code and the SDK) can define.
//
// Functions already metered are not looked at again, so the pass is
// idempotent. Problems are reported through the LLVMContext's diagnostics.
#pragma once

#include <cstdint>

#include "llvm/IR/PassManager.h"

namespace llvm {
class PassBuilder;
}

namespace zor::metering {

struct EscapeRoutesPass : llvm::PassInfoMixin<EscapeRoutesPass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

// Adds the pass to the start of the simplification pipeline (call before
// the count is registered there) and to opt as zor-escape-routes.
void registerEscapeRoutes(llvm::PassBuilder& builder);

// Largest constant size of a copy or fill intrinsic left in place.
inline constexpr uint64_t kInlineBulkBytes = 128;
// Largest global or thread-local object a metered module may define.
inline constexpr uint64_t kMaxStaticBytes = uint64_t{1} << 20;
// Prefix of the metered routines' names.
inline constexpr const char* kMeteredRoutinePrefix = "__zor_metered_";

}  // namespace zor::metering
