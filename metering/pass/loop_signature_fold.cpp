#include "metering/pass/loop_signature_fold.h"

#include <vector>

#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"
#include "metering/pass/metering_pass.h"

using namespace llvm;

namespace zor::metering {
namespace {

cl::opt<bool> fold_loop_signatures(
    "zor-metering-fold-loop-signatures", cl::init(true), cl::Hidden,
    cl::desc("Compute the signature of counted loops from their trip count's parity"));

// At most this many instructions to compute the trip count before the loop.
constexpr unsigned kTripCountBudget = 8;
constexpr unsigned kMaxChain = 64;

// A signature (xor) or fuel (add) recurrence of a loop.
struct Recurrence {
  Instruction::BinaryOps opcode;
  PHINode* phi;
  Value* initial;
  std::vector<BinaryOperator*> chain;  // in execution order; chain.back() feeds the phi
  std::vector<uint64_t> prefix;        // prefix[j]: the first j constants combined
};

uint64_t combine(Instruction::BinaryOps opcode, uint64_t a, uint64_t b) {
  return opcode == Instruction::Xor ? a ^ b : a + b;  // wrapping, as the IR's add
}

// Matches phi = [initial, preheader], [phi op C1 op ... op Ck, latch], op
// being xor or add, where each link lies in the loop itself (not a subloop).
bool matchRecurrence(PHINode& phi, const Loop& loop, const LoopInfo& loops,
                     BasicBlock* preheader, BasicBlock* latch, Recurrence& out) {
  if (!phi.getType()->isIntegerTy(64) || phi.getNumIncomingValues() != 2) return false;
  out.phi = &phi;
  out.initial = phi.getIncomingValueForBlock(preheader);
  Value* value = phi.getIncomingValueForBlock(latch);
  std::vector<BinaryOperator*> reversed;
  std::vector<uint64_t> constants;
  while (value != &phi) {
    auto* link = dyn_cast<BinaryOperator>(value);
    if (link == nullptr || loops.getLoopFor(link->getParent()) != &loop ||
        reversed.size() == kMaxChain) {
      return false;
    }
    if (reversed.empty()) {
      out.opcode = link->getOpcode();
      if (out.opcode != Instruction::Xor && out.opcode != Instruction::Add) return false;
    } else if (link->getOpcode() != out.opcode) {
      return false;
    }
    auto* constant = dyn_cast<ConstantInt>(link->getOperand(1));
    Value* rest = link->getOperand(0);
    if (constant == nullptr) {
      constant = dyn_cast<ConstantInt>(link->getOperand(0));
      rest = link->getOperand(1);
    }
    if (constant == nullptr) return false;
    reversed.push_back(link);
    constants.push_back(constant->getZExtValue());
    value = rest;
  }
  if (reversed.empty()) return false;
  out.chain.assign(reversed.rbegin(), reversed.rend());
  out.prefix.assign(1, 0);
  for (auto c = constants.rbegin(); c != constants.rend(); ++c) {
    out.prefix.push_back(combine(out.opcode, out.prefix.back(), *c));
  }
  return true;
}

// The recurrence's values may be used only by the next link and by the
// exit block's LCSSA phis.
bool onlyChainAndExitUses(const Recurrence& r, const BasicBlock* exit) {
  for (size_t j = 0; j <= r.chain.size(); ++j) {
    const Value* member = j == 0 ? static_cast<Value*>(r.phi) : r.chain[j - 1];
    const Value* next = j < r.chain.size() ? static_cast<Value*>(r.chain[j]) : r.phi;
    for (const User* user : member->users()) {
      if (user == next) continue;
      const auto* exit_phi = dyn_cast<PHINode>(user);
      if (exit_phi == nullptr || exit_phi->getParent() != exit) return false;
    }
  }
  return true;
}

bool foldLoop(Loop& loop, LoopInfo& loops, ScalarEvolution& scev, const TargetTransformInfo& tti,
              const DataLayout& layout) {
  BasicBlock* preheader = loop.getLoopPreheader();
  BasicBlock* latch = loop.getLoopLatch();
  BasicBlock* exit = loop.getExitBlock();
  if (preheader == nullptr || latch == nullptr || exit == nullptr ||
      loop.getExitingBlock() != latch || exit->getSinglePredecessor() != latch) {
    return false;
  }
  std::vector<Recurrence> recurrences;
  for (PHINode& phi : loop.getHeader()->phis()) {
    Recurrence r;
    if (matchRecurrence(phi, loop, loops, preheader, latch, r) && onlyChainAndExitUses(r, exit)) {
      recurrences.push_back(std::move(r));
    }
  }
  if (recurrences.empty()) return false;

  const SCEV* backedges = scev.getBackedgeTakenCount(&loop);
  if (isa<SCEVCouldNotCompute>(backedges) || !isSafeToExpand(backedges, scev)) return false;
  Instruction* at = preheader->getTerminator();
  SCEVExpander expander(scev, layout, "zor.trips");
  if (expander.isHighCostExpansion(backedges, &loop, kTripCountBudget, &tti, at)) return false;

  scev.forgetLoop(&loop);
  Value* count = expander.expandCodeFor(backedges, backedges->getType(), at);
  IRBuilder<> builder(at);
  // The last iteration is number `backedges` (from 0). A xor recurrence
  // starts it holding initial ^ C if that number is odd, initial otherwise;
  // an add recurrence holds initial + C * backedges.
  Value* odd = builder.CreateTrunc(count, builder.getInt1Ty(), "zor.odd");
  Value* wide_count = builder.CreateZExtOrTrunc(count, builder.getInt64Ty(), "zor.trips64");
  for (Recurrence& r : recurrences) {
    const uint64_t whole = r.prefix.back();
    Value* last_start =
        r.opcode == Instruction::Xor
            ? builder.CreateXor(r.initial,
                                builder.CreateSelect(odd, builder.getInt64(whole),
                                                     builder.getInt64(0)),
                                "zor.sig.last")
            : builder.CreateAdd(r.initial, builder.CreateMul(wide_count, builder.getInt64(whole)),
                                "zor.fuel.last");
    for (size_t j = 0; j <= r.chain.size(); ++j) {
      Value* member = j == 0 ? static_cast<Value*>(r.phi) : r.chain[j - 1];
      Value* at_exit = r.prefix[j] == 0
                           ? last_start
                           : builder.CreateBinOp(r.opcode, last_start,
                                                 builder.getInt64(r.prefix[j]), "zor.exit");
      for (PHINode& exit_phi : exit->phis()) exit_phi.replaceUsesOfWith(member, at_exit);
    }
    // Now only the cycle itself uses the recurrence.
    PoisonValue* poison = PoisonValue::get(r.phi->getType());
    for (auto link = r.chain.rbegin(); link != r.chain.rend(); ++link) {
      (*link)->replaceAllUsesWith(poison);
      (*link)->eraseFromParent();
    }
    r.phi->replaceAllUsesWith(poison);
    r.phi->eraseFromParent();
  }
  return true;
}

}  // namespace

PreservedAnalyses LoopSignatureFoldPass::run(Function& function,
                                             FunctionAnalysisManager& analyses) {
  if (!fold_loop_signatures || !function.hasFnAttribute(kMeteredAttribute)) {
    return PreservedAnalyses::all();
  }
  LoopInfo& loops = analyses.getResult<LoopAnalysis>(function);
  ScalarEvolution& scev = analyses.getResult<ScalarEvolutionAnalysis>(function);
  const TargetTransformInfo& tti = analyses.getResult<TargetIRAnalysis>(function);
  const DataLayout& layout = function.getParent()->getDataLayout();
  bool changed = false;
  for (Loop* loop : loops.getLoopsInPreorder()) {
    changed |= foldLoop(*loop, loops, scev, tti, layout);
  }
  if (!changed) return PreservedAnalyses::all();
  PreservedAnalyses preserved;
  preserved.preserveSet<CFGAnalyses>();
  preserved.preserve<LoopAnalysis>();
  return preserved;
}

}  // namespace zor::metering
