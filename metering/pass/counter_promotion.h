// CounterPromotionPass: keeps the thread's pending counters in registers
// across a whole metered function, once inlining has put the code of its
// callees into it.
//
// Only metered code touches the pending counters, and only through the
// runtime's pair, whose address nothing else takes; so inside one function
// they can be read and written only by the function itself, by what it
// calls and by whoever it returns or unwinds to. The pass replaces every
// load and store of the two counters by accesses of two local slots
// (promoted to SSA values at once), stores the slots to the counters before
// each call, return and resume where they may differ from them, and reloads
// them after each call and at each landing pad. The counters then hold
// exactly what they held before at every point where anyone else can see
// them, so fuel, signature and commits are unchanged; what goes is the
// traffic between those points, such as the stores an inlined callee made
// at its former exit, and the reloads after stores of plain bytes (which
// type-based alias analysis cannot tell apart from the counters).
//
// Runs on metered functions of modules that address the counters through
// the pair; leaves a function alone if anything in it uses the pair other
// than a plain or unordered load or store of one counter. Never aborts.
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::metering {

struct CounterPromotionPass : llvm::PassInfoMixin<CounterPromotionPass> {
  llvm::PreservedAnalyses run(llvm::Function& function, llvm::FunctionAnalysisManager& analyses);
};

}  // namespace zor::metering
