// The metering passes: LLVM new-pass-manager module passes that make every
// function of a module metered.
//
// MeteringCountPass (runs early, before inlining, so that charges and
// constants depend only on the source and not on the optimisation level):
//   - gives every basic block a charge and a signature constant and adds
//     both to the thread's pending counters at the block's entry;
//   - wraps every allocator call site with the memory-counter updates;
//   - gives linkonce definitions a distinct name, so that the linker never
//     merges a metered copy of an inline function with an unmetered one;
//   - marks the function as metered (the "zor-metered" attribute).
// MeteringCommitPass (runs last, after inlining, so commits are not
// duplicated into loops): calls __commit_tls before every normal exit of a
// metered function.
//
// Both passes are required (they also run at -O0) and idempotent: a
// function already marked metered is not counted again, and the commit pass
// touches only marked functions. They report problems through the
// LLVMContext's diagnostics and never abort.
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::metering {

struct MeteringCountPass : llvm::PassInfoMixin<MeteringCountPass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

struct MeteringCommitPass : llvm::PassInfoMixin<MeteringCommitPass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

// Name of the function attribute that marks a function as metered.
inline constexpr const char* kMeteredAttribute = "zor-metered";
// Suffix of the distinct names of metered linkonce definitions.
inline constexpr const char* kMeteredSuffix = ".zor.metered";

}  // namespace zor::metering
