#include "metering/pass/statistics.h"  // first: before every other LLVM header
#include "metering/pass/loop_signature_fold.h"

#include <algorithm>
#include <vector>

#include "llvm/ADT/SmallPtrSet.h"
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

#define DEBUG_TYPE "zor-metering-fold-loops"

STATISTIC(NumLoopsFolded, "Counted loops whose charges are taken from the trip count");
STATISTIC(NumRecurrencesFolded, "Fuel and signature recurrences folded");

namespace zor::metering {
namespace {

cl::opt<bool> fold_loop_signatures(
    "zor-metering-fold-loop-signatures", cl::init(true), cl::Hidden,
    cl::desc("Compute the signature of counted loops from their trip count's parity"));

// At most this many instructions to compute the trip count before the loop.
constexpr unsigned kTripCountBudget = 8;
constexpr unsigned kMaxChain = 64;

// One link of a recurrence: link = rest op addend, where rest is the
// previous link (or the phi) and the addend is a constant, or a value of
// the loop (such as the select that charges an arm) with a constant part
// peeled off (addend = variable op constant, used only here).
struct Link {
  BinaryOperator* op;
  Value* rest;
  uint64_t constant;
  Value* variable;            // null: the addend is the constant
  BinaryOperator* peeled;     // the addend the constant is peeled from, if any
};

// A signature (xor) or fuel (add) recurrence of a loop.
struct Recurrence {
  Instruction::BinaryOps opcode;
  PHINode* phi;
  Value* initial;
  std::vector<Link> chain;      // in execution order; chain.back() feeds the phi
  std::vector<uint64_t> prefix; // prefix[j]: the constant parts of the first j links
  bool variable = false;        // some link adds a value of the loop
};

uint64_t combine(Instruction::BinaryOps opcode, uint64_t a, uint64_t b) {
  return opcode == Instruction::Xor ? a ^ b : a + b;  // wrapping, as the IR's add
}

// Matches phi = [initial, preheader], [phi op A1 op ... op Ak, latch], op
// being xor or add, where each link lies in the loop itself (not a
// subloop), so runs once per iteration, and each addend is a constant or a
// value of the loop. (That no addend depends on the recurrence follows from
// onlyChainAndExitUses: nothing else uses its values.)
bool matchRecurrence(PHINode& phi, const Loop& loop, const LoopInfo& loops,
                     BasicBlock* preheader, BasicBlock* latch, Recurrence& out) {
  if (!phi.getType()->isIntegerTy(64) || phi.getNumIncomingValues() != 2) return false;
  out.phi = &phi;
  out.initial = phi.getIncomingValueForBlock(preheader);
  Value* value = phi.getIncomingValueForBlock(latch);
  std::vector<Link> reversed;
  // The links are found from the latch back; which operand continues the
  // chain is the one that leads back to the phi.
  auto leads_back = [&](Value* start) {
    Value* at = start;
    for (unsigned step = 0; step <= kMaxChain; ++step) {
      if (at == &phi) return true;
      auto* link = dyn_cast<BinaryOperator>(at);
      if (link == nullptr || link->getOpcode() != out.opcode ||
          loops.getLoopFor(link->getParent()) != &loop) {
        return false;
      }
      Value* a = link->getOperand(0);
      Value* b = link->getOperand(1);
      at = isa<ConstantInt>(a) ? b : isa<ConstantInt>(b) ? a : nullptr;
      if (at == nullptr) return true;  // judged when the walk gets there
    }
    return false;
  };
  while (value != &phi) {
    auto* op = dyn_cast<BinaryOperator>(value);
    if (op == nullptr || loops.getLoopFor(op->getParent()) != &loop ||
        reversed.size() == kMaxChain) {
      return false;
    }
    if (reversed.empty()) {
      out.opcode = op->getOpcode();
      if (out.opcode != Instruction::Xor && out.opcode != Instruction::Add) return false;
    } else if (op->getOpcode() != out.opcode) {
      return false;
    }
    Link link{op, nullptr, 0, nullptr, nullptr};
    Value* addend = nullptr;
    if (auto* constant = dyn_cast<ConstantInt>(op->getOperand(1))) {
      link.rest = op->getOperand(0);
      link.constant = constant->getZExtValue();
    } else if (auto* constant = dyn_cast<ConstantInt>(op->getOperand(0))) {
      link.rest = op->getOperand(1);
      link.constant = constant->getZExtValue();
    } else if (leads_back(op->getOperand(0)) && !leads_back(op->getOperand(1))) {
      link.rest = op->getOperand(0);
      addend = op->getOperand(1);
    } else if (leads_back(op->getOperand(1)) && !leads_back(op->getOperand(0))) {
      link.rest = op->getOperand(1);
      addend = op->getOperand(0);
    } else {
      return false;
    }
    if (addend != nullptr) {
      link.variable = addend;
      auto* inner = dyn_cast<BinaryOperator>(addend);
      if (inner != nullptr && inner->getOpcode() == out.opcode && inner->hasOneUse()) {
        for (unsigned i = 0; i < 2; ++i) {
          if (auto* constant = dyn_cast<ConstantInt>(inner->getOperand(i))) {
            link.constant = constant->getZExtValue();
            link.variable = inner->getOperand(1 - i);
            link.peeled = inner;
            break;
          }
        }
      }
      out.variable = true;
    }
    reversed.push_back(link);
    value = link.rest;
  }
  if (reversed.empty()) return false;
  out.chain.assign(reversed.rbegin(), reversed.rend());
  out.prefix.assign(1, 0);
  for (const Link& link : out.chain) {
    out.prefix.push_back(combine(out.opcode, out.prefix.back(), link.constant));
  }
  // With values of the loop in it, folding pays only if constants go.
  return !out.variable || out.prefix.back() != 0 ||
         std::any_of(out.chain.begin(), out.chain.end(),
                     [](const Link& link) { return link.variable == nullptr; });
}

// The recurrence's values may be used only by the next link and by the
// exit block's LCSSA phis.
bool onlyChainAndExitUses(const Recurrence& r, const BasicBlock* exit) {
  for (size_t j = 0; j <= r.chain.size(); ++j) {
    const Value* member = j == 0 ? static_cast<Value*>(r.phi) : r.chain[j - 1].op;
    const Value* next = j < r.chain.size() ? static_cast<Value*>(r.chain[j].op) : r.phi;
    for (const User* user : member->users()) {
      if (user == next) continue;
      const auto* exit_phi = dyn_cast<PHINode>(user);
      if (exit_phi == nullptr || exit_phi->getParent() != exit) return false;
    }
  }
  return true;
}

// A recurrence of constants only: its value at the exit comes from the
// trip count alone, computed before the loop, and the whole cycle goes.
void foldConstants(Recurrence& r, BasicBlock* exit, IRBuilder<>& builder, Value* odd,
                   Value* wide_count) {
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
    Value* member = j == 0 ? static_cast<Value*>(r.phi) : r.chain[j - 1].op;
    Value* at_exit = r.prefix[j] == 0
                         ? last_start
                         : builder.CreateBinOp(r.opcode, last_start,
                                               builder.getInt64(r.prefix[j]), "zor.exit");
    for (PHINode& exit_phi : exit->phis()) exit_phi.replaceUsesOfWith(member, at_exit);
  }
  // Now only the cycle itself uses the recurrence.
  PoisonValue* poison = PoisonValue::get(r.phi->getType());
  for (auto link = r.chain.rbegin(); link != r.chain.rend(); ++link) {
    link->op->replaceAllUsesWith(poison);
    link->op->eraseFromParent();
  }
  r.phi->replaceAllUsesWith(poison);
  r.phi->eraseFromParent();
}

// A recurrence that also adds values of the loop: those stay, the
// constants go. Without them the phi holds, in iteration i, the value of
// the recurrence less i times the constants (for xor, less them if i is
// odd); the exit adds that back from the trip count, and each member's own
// constant prefix.
void foldConstantParts(Recurrence& r, BasicBlock* exit, IRBuilder<>& builder, Value* odd,
                       Value* wide_count) {
  const uint64_t whole = r.prefix.back();
  Value* iterations =
      r.opcode == Instruction::Xor
          ? builder.CreateSelect(odd, builder.getInt64(whole), builder.getInt64(0), "zor.sig.trips")
          : builder.CreateMul(wide_count, builder.getInt64(whole), "zor.fuel.trips");
  // What each member becomes without the constants.
  std::vector<Value*> reduced(r.chain.size() + 1);
  reduced[0] = r.phi;
  for (size_t j = 1; j <= r.chain.size(); ++j) {
    const Link& link = r.chain[j - 1];
    reduced[j] = link.variable == nullptr ? reduced[j - 1] : link.op;
  }
  Instruction* exit_start = &*exit->getFirstInsertionPt();
  for (size_t j = 0; j <= r.chain.size(); ++j) {
    Value* member = j == 0 ? static_cast<Value*>(r.phi) : r.chain[j - 1].op;
    Value* adjustment =
        r.prefix[j] == 0 ? iterations
                         : builder.CreateBinOp(r.opcode, iterations, builder.getInt64(r.prefix[j]));
    for (PHINode& exit_phi : exit->phis()) {
      if (exit_phi.getIncomingValue(0) != member) continue;
      exit_phi.setIncomingValue(0, reduced[j]);
      IRBuilder<> at_exit(exit_start);
      Value* value = at_exit.CreateBinOp(r.opcode, &exit_phi, adjustment, "zor.exit");
      exit_phi.replaceUsesWithIf(value, [&](Use& use) { return use.getUser() != value; });
    }
  }
  for (Link& link : r.chain) {
    if (link.variable == nullptr) {
      // Its rest as it is now (an earlier constant link is gone already).
      Value* rest = isa<ConstantInt>(link.op->getOperand(0)) ? link.op->getOperand(1)
                                                             : link.op->getOperand(0);
      link.op->replaceAllUsesWith(rest);
      link.op->eraseFromParent();
    } else if (link.peeled != nullptr) {
      link.op->replaceUsesOfWith(link.peeled, link.variable);
      link.peeled->eraseFromParent();
    }
  }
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
  ++NumLoopsFolded;
  for (Recurrence& r : recurrences) {
    ++NumRecurrencesFolded;
    if (r.variable) {
      foldConstantParts(r, exit, builder, odd, wide_count);
    } else {
      foldConstants(r, exit, builder, odd, wide_count);
    }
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
