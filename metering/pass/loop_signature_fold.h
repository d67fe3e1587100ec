// LoopSignatureFoldPass: removes the per-iteration signature xor (and fuel
// add) from counted loops of metered code.
//
// After LICM has kept the pending signature in a register, a loop whose
// blocks fold constants carries a recurrence s' = s ^ C1 ^ ... ^ Ck. Its
// value after the loop depends only on the parity of the trip count:
// s_exit = s_entry ^ (odd(trips) ? C : 0). The pass computes that once
// before the loop (from the backedge-taken count) and deletes the
// recurrence, so the loop body is as small as unmetered code and is
// unrolled alike. A fuel recurrence s' = s + C1 + ... + Ck, which the
// induction-variable pass leaves in some loops, is folded the same way:
// s_exit = s_entry + C * trips.
//
// A recurrence that also xors (adds) values of the loop, such as the
// selects that charge short arms, keeps those links and loses only its
// constants, including constants added to such a value just for it: the
// exit adds back what they would have made, from the trip count and the
// constants before the member it uses.
//
// Applies to loops with a preheader and one exit at the latch, whose
// backedge-taken count is known and cheap to compute, and to recurrences
// made only of xors (or only of adds) in blocks that run once per
// iteration, used only by the loop's exit. The result is exactly the value
// the loop would have computed. Runs on metered functions only; never
// aborts.
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::metering {

struct LoopSignatureFoldPass : llvm::PassInfoMixin<LoopSignatureFoldPass> {
  llvm::PreservedAnalyses run(llvm::Function& function, llvm::FunctionAnalysisManager& analyses);
};

}  // namespace zor::metering
