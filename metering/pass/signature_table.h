// SignatureTablePass: moves the 64-bit signature constants of metered code
// out of the instruction stream into one read-only table per module.
//
// Every block folds a 64-bit hash into the pending signature. As an
// immediate that is a 10-byte movabs and a register xor on x86-64, and up
// to four movz/movk on AArch64, in every block. Loaded from a table, the
// same constant is one xor with a RIP-relative memory operand (7 bytes, no
// scratch register) or an adrp/ldr pair. The values are unchanged, so
// fuel and signature are exactly those of the immediates; only where the
// constants live moves, to a private constant array in read-only data
// (which metered code cannot make writable: it may not call mprotect or
// mmap). The table is marked externally initialised, so that no later pass
// folds its loads back into immediates.
//
// Runs last, once the commit pass has placed every commit and the loop
// fold and the optimiser have combined the constants: it follows the
// values that reach the pending signature (its stores) and the process'
// signature (the inline commits' atomic xor) back through xor, select and
// phi, and replaces each constant operand that does not fit in a signed
// 32-bit immediate by a load from the table at its use (except the two of
// a select inside a loop, which the back end builds once before the
// loop). Other code is not touched. Never aborts.
//
// On x86-64, a function that loads enough constants for it to pay gets a
// slice of the table of its own, most used first, and reaches it through
// one base register (its address passed through an empty inline-assembly
// statement, which emits nothing but which instruction selection cannot
// look through): a 4-byte xor with a one-byte offset in place of the 7-byte
// RIP-relative one. (AArch64 already loads through a base: the page
// address of the table, which the back end keeps.)
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::metering {

struct SignatureTablePass : llvm::PassInfoMixin<SignatureTablePass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

}  // namespace zor::metering
