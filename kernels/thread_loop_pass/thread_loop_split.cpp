#include "kernels/thread_loop_pass/thread_loop_split.h"

#include <algorithm>

#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/ScalarEvolutionExpressions.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

using namespace llvm;

namespace zor::kernels {
namespace {

// One of the runner's markers: an asm statement with the text `text` that
// returns its first operand (tied to the result: "=r,0"), an integer; the
// others only tie it to its place.
bool isMarker(const Instruction& inst, const char* text) {
  const auto* call = dyn_cast<CallInst>(&inst);
  if (call == nullptr) return false;
  const auto* code = dyn_cast<InlineAsm>(call->getCalledOperand());
  return code != nullptr && code->getAsmString() == text && StringRef(code->getConstraintString()).startswith("=r,0") &&
         call->arg_size() >= 1 &&
         call->getType()->isIntegerTy() && call->getArgOperand(0)->getType() == call->getType();
}

// Whether the loop calls anything but intrinsics and the runner's markers:
// only a call can reach the device, which turns a block into fibers.
bool callsSomething(const Loop* loop) {
  for (const BasicBlock* block : loop->blocks())
    for (const Instruction& inst : *block)
      if (isa<CallBase>(inst) && !isa<IntrinsicInst>(inst) && !isMarker(inst, kFibersMarker)) return true;
  return false;
}

bool mentions(const SCEV* expr, const Value* value) {
  return SCEVExprContains(expr, [value](const SCEV* s) {
    const auto* unknown = dyn_cast<SCEVUnknown>(s);
    return unknown != nullptr && unknown->getValue() == value;
  });
}

// The loop that runs `split` threads: the trip count of its latch depends
// on the marker but not on the row's length, and its counter starts at 0.
// (The second loop's depends on both, and its counter starts at the
// marker.) Its other exits, taken when the block turns into fibers, only
// end it early.
Loop* findSplitLoop(CallInst* marker, LoopInfo& loops, ScalarEvolution& se) {
  const Value* row = marker->getArgOperand(0);
  for (Loop* loop : loops.getLoopsInPreorder()) {
    BasicBlock* latch = loop->getLoopLatch();
    if (loop->contains(marker) || latch == nullptr) continue;
    const SCEV* taken = se.getExitCount(loop, latch);
    if (isa<SCEVCouldNotCompute>(taken) || !mentions(taken, marker) || mentions(taken, row)) continue;
    bool counts_from_zero = false, starts_at_marker = false;
    for (PHINode& phi : loop->getHeader()->phis()) {
      const auto* rec = dyn_cast<SCEVAddRecExpr>(se.getSCEV(&phi));
      if (rec == nullptr || rec->getLoop() != loop) continue;
      if (mentions(rec->getStart(), marker)) starts_at_marker = true;
      if (rec->isAffine() && rec->getStart()->isZero() && rec->getStepRecurrence(se)->isOne())
        counts_from_zero = true;
    }
    if (counts_from_zero && !starts_at_marker) return loop;
  }
  return nullptr;
}

// A comparison in the loop that has the same value, `leading`, in the
// loop's first iterations: those in which start + k (k the iteration)
// stays below bound, or at most bound when `inclusive`.
struct Guard {
  ICmpInst* compare;
  bool leading;
  bool is_signed;
  bool inclusive;
  const SCEV* start;
  const SCEV* bound;
};

void collectGuards(Loop* loop, CallInst* marker, ScalarEvolution& se, SmallVectorImpl<Guard>& guards) {
  for (BasicBlock* block : loop->blocks()) {
    auto* branch = dyn_cast<BranchInst>(block->getTerminator());
    if (branch == nullptr || !branch->isConditional()) continue;
    auto* compare = dyn_cast<ICmpInst>(branch->getCondition());
    if (compare == nullptr || !loop->contains(compare) || !compare->getOperand(0)->getType()->isIntegerTy()) continue;
    ICmpInst::Predicate pred = compare->getPredicate();
    const SCEV* lhs = se.getSCEV(compare->getOperand(0));
    const SCEV* rhs = se.getSCEV(compare->getOperand(1));
    const auto* rec = dyn_cast<SCEVAddRecExpr>(lhs);
    if (rec == nullptr || rec->getLoop() != loop) {
      std::swap(lhs, rhs);
      pred = ICmpInst::getSwappedPredicate(pred);
      rec = dyn_cast<SCEVAddRecExpr>(lhs);
    }
    if (rec == nullptr || rec->getLoop() != loop || !rec->isAffine() || !rec->getStepRecurrence(se)->isOne() ||
        !se.isLoopInvariant(rhs, loop) || mentions(rec->getStart(), marker) || mentions(rhs, marker))
      continue;
    Guard guard{compare, true, ICmpInst::isSigned(pred), false, rec->getStart(), rhs};
    switch (pred) {
      case ICmpInst::ICMP_ULT:
      case ICmpInst::ICMP_SLT:
        break;
      case ICmpInst::ICMP_ULE:
      case ICmpInst::ICMP_SLE:
        guard.inclusive = true;
        break;
      case ICmpInst::ICMP_UGE:  // false while below the bound
      case ICmpInst::ICMP_SGE:
        guard.leading = false;
        break;
      case ICmpInst::ICMP_UGT:  // false while at most the bound
      case ICmpInst::ICMP_SGT:
        guard.leading = false;
        guard.inclusive = true;
        break;
      default:
        continue;
    }
    guards.push_back(guard);
  }
}

// Makes `value` available before `at`: an instruction after it in the same
// block that has no side effects is moved up (with its operands), a load
// only over instructions that write no memory. Returns whether it is.
bool makeAvailable(Value* value, Instruction* at, DominatorTree& dt, unsigned depth = 0) {
  auto* inst = dyn_cast<Instruction>(value);
  if (inst == nullptr || dt.dominates(inst, at)) return true;
  if (depth > 8 || inst->getParent() != at->getParent() || isa<PHINode>(inst) || inst->isTerminator() ||
      inst->mayHaveSideEffects() || (!isa<LoadInst>(inst) && !isSafeToSpeculativelyExecute(inst)))
    return false;
  if (inst->mayReadFromMemory()) {
    const auto* load = dyn_cast<LoadInst>(inst);
    if (load == nullptr || !load->isSimple()) return false;
    // (`at` is the marker, an asm statement that reads and writes nothing.)
    for (Instruction* i = at->getNextNode(); i != inst; i = i->getNextNode())
      if (i->mayWriteToMemory() || !isGuaranteedToTransferExecutionToSuccessor(i)) return false;
  }
  for (Value* operand : inst->operands())
    if (!makeAvailable(operand, at, dt, depth + 1)) return false;
  inst->moveBefore(at);
  return true;
}

bool availableAt(const SCEV* expr, Instruction* at, DominatorTree& dt) {
  bool ok = true;
  SCEVExprContains(expr, [&](const SCEV* s) {
    if (const auto* unknown = dyn_cast<SCEVUnknown>(s))
      if (!makeAvailable(unknown->getValue(), at, dt)) ok = false;
    return false;
  });
  return ok;
}

struct Split {
  CallInst* marker;
  Value* split;
  Loop* loop;
  SmallVector<Guard, 2> guards;
};

}  // namespace

PreservedAnalyses ThreadLoopSplitPass::run(Function& function, FunctionAnalysisManager& analyses) {
  SmallVector<CallInst*, 2> markers, fibers;
  for (Instruction& inst : instructions(function))
    if (isMarker(inst, kThreadSplitMarker)) markers.push_back(cast<CallInst>(&inst));
    else if (isMarker(inst, kFibersMarker)) fibers.push_back(cast<CallInst>(&inst));
  if (markers.empty() && fibers.empty()) return PreservedAnalyses::all();

  auto& loops = analyses.getResult<LoopAnalysis>(function);
  auto& se = analyses.getResult<ScalarEvolutionAnalysis>(function);
  auto& dt = analyses.getResult<DominatorTreeAnalysis>(function);
  const DataLayout& layout = function.getParent()->getDataLayout();
  LLVMContext& context = function.getContext();

  // First every split point, computed before its marker, while the
  // analyses still describe the function.
  SmallVector<Split, 2> splits;
  for (CallInst* marker : markers) {
    Split split{marker, marker->getArgOperand(0), findSplitLoop(marker, loops, se), {}};
    if (split.loop != nullptr) {
      SmallVector<Guard, 2> found;
      collectGuards(split.loop, marker, se, found);
      for (const Guard& guard : found)
        if (availableAt(guard.start, marker, dt) && availableAt(guard.bound, marker, dt) &&
            isSafeToExpand(guard.start, se) && isSafeToExpand(guard.bound, se))
          split.guards.push_back(guard);
    }
    if (!split.guards.empty()) {
      SCEVExpander expander(se, layout, "zor.split");
      IRBuilder<> builder(marker);
      auto* row_type = cast<IntegerType>(marker->getType());
      // The run of each guard, in twice its width: bound - start (+ 1), at
      // least 0; the split is the shortest run, at most the row.
      unsigned width = std::max(64u, 2 * row_type->getBitWidth());
      for (const Guard& guard : split.guards)
        width = std::max(width, 2 * guard.compare->getOperand(0)->getType()->getIntegerBitWidth());
      Type* wide = IntegerType::get(context, width);
      Value* limit = builder.CreateZExt(split.split, wide);
      for (const Guard& guard : split.guards) {
        Type* type = guard.compare->getOperand(0)->getType();
        Value* start = expander.expandCodeFor(guard.start, type, marker);
        Value* bound = expander.expandCodeFor(guard.bound, type, marker);
        builder.SetInsertPoint(marker);
        Value* a = guard.is_signed ? builder.CreateSExt(start, wide) : builder.CreateZExt(start, wide);
        Value* b = guard.is_signed ? builder.CreateSExt(bound, wide) : builder.CreateZExt(bound, wide);
        Value* run = builder.CreateSub(b, a);
        if (guard.inclusive) run = builder.CreateAdd(run, ConstantInt::get(wide, 1));
        run = builder.CreateSelect(builder.CreateICmpSGT(run, ConstantInt::get(wide, 0)), run,
                                   ConstantInt::get(wide, 0));
        limit = builder.CreateSelect(builder.CreateICmpULT(run, limit), run, limit);
      }
      split.split = builder.CreateTrunc(limit, row_type, "zor.split");
    }
    splits.push_back(std::move(split));
  }

  // Then the rewrite: each marker becomes its split point, and each guard
  // of its first loop its value there.
  bool folded = false;
  for (Split& split : splits) {
    if (split.loop != nullptr && !callsSomething(split.loop)) {
      // No thread of this loop can turn the block into fibers; nor is the
      // flag set before its first thread (the runner returns as soon as
      // it is), where the flag's test may have been hoisted to.
      Loop* loop = split.loop;
      BasicBlock* preheader = loop->getLoopPreheader();
      for (CallInst* flag : fibers)
        flag->replaceUsesWithIf(ConstantInt::get(flag->getType(), 0), [loop, preheader](Use& use) {
          BasicBlock* block = cast<Instruction>(use.getUser())->getParent();
          return loop->contains(block) || block == preheader;
        });
      folded = true;
    }
    split.marker->replaceAllUsesWith(split.split);
    split.marker->eraseFromParent();
    for (const Guard& guard : split.guards) {
      guard.compare->replaceAllUsesWith(ConstantInt::getBool(context, guard.leading));
      folded = true;
    }
  }
  // The flags' markers end here: each becomes the flag itself.
  for (CallInst* flag : fibers) {
    flag->replaceAllUsesWith(flag->getArgOperand(0));
    flag->eraseFromParent();
  }
  // The module counts its split rows' loops (one per kernel that has
  // them; 0 when none was), so that a build can check that its modules went
  // through the pass.
  unsigned split_loops = 0;
  for (const Split& split : splits) split_loops += !split.guards.empty();
  if (!splits.empty()) {
    Module& module = *function.getParent();
    Type* counter_type = Type::getInt32Ty(context);
    auto* counter = cast<GlobalVariable>(module.getOrInsertGlobal(kSplitCounter, counter_type));
    uint64_t before = 0;
    if (counter->hasInitializer()) before = cast<ConstantInt>(counter->getInitializer())->getZExtValue();
    counter->setInitializer(ConstantInt::get(counter_type, before + split_loops));
    counter->setConstant(true);
    // Weak: a module linked from several translation units, each compiled
    // with the pass, keeps one of their counts instead of failing to link
    // (the kernel build compiles a module as one unit, and so counts all).
    counter->setLinkage(GlobalValue::WeakAnyLinkage);
    counter->setVisibility(GlobalValue::DefaultVisibility);
  }

  // The tests of the constants fold (the flag's `== 0`, a guard's
  // negation), and so do the branches on them.
  if (folded) {
    const SimplifyQuery query(layout);
    for (Split& split : splits) {
      if (split.loop == nullptr) continue;
      SmallVector<BasicBlock*, 8> blocks(split.loop->blocks());
      if (BasicBlock* preheader = split.loop->getLoopPreheader()) blocks.push_back(preheader);
      for (bool changed = true; changed;) {
        changed = false;
        for (BasicBlock* block : blocks)
          for (Instruction& inst : make_early_inc_range(*block))
            if (!inst.use_empty() && !inst.isTerminator())
              if (Value* simpler = SimplifyInstruction(&inst, query)) {
                inst.replaceAllUsesWith(simpler);
                changed = true;
              }
      }
      for (BasicBlock* block : blocks) ConstantFoldTerminator(block, /*DeleteDeadConditions=*/true);
    }
    removeUnreachableBlocks(function);
  }
  return PreservedAnalyses::none();
}

}  // namespace zor::kernels
