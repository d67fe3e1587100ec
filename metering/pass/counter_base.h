// CounterBasePass: addresses the thread's pending counters through one
// register per function.
//
// The pair's address is a thread-local one, and instruction selection
// builds it again in every block that touches a counter: on x86-64 each
// access is then a 9-byte %fs-relative load or store (in a shared object, a
// GOT load of the offset first, per block), and the stores and reloads
// around every call of a metered function take four of them. Computed once
// at the function's entry and kept in a register (a callee-saved one, or a
// stack slot), the pair is reached by 3- and 4-byte accesses at its two
// offsets. The address is passed through an empty inline-assembly
// statement, which emits nothing but which instruction selection cannot
// look through, so that it stays one value.
//
// Runs last, after the commits are placed, on metered functions that touch
// the counters often enough (at least kMinAccesses loads and stores: one
// call's stores and reloads and the entry's loads) for the entry's address
// computation to pay. The counters' values, and every access's order, are
// unchanged. Never aborts.
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::metering {

struct CounterBasePass : llvm::PassInfoMixin<CounterBasePass> {
  llvm::PreservedAnalyses run(llvm::Function& function, llvm::FunctionAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

}  // namespace zor::metering
