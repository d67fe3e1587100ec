#include "metering/pass/statistics.h"  // first: before every other LLVM header
#include "metering/pass/counter_promotion.h"

#include <array>
#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "metering/pass/metering_pass.h"

using namespace llvm;

#define DEBUG_TYPE "zor-metering-promote"

STATISTIC(NumFunctionsPromoted, "Functions whose pending counters are kept in registers");

namespace zor::metering {
namespace {

cl::opt<bool> promote_counters(
    "zor-metering-promote-counters", cl::init(true), cl::Hidden,
    cl::desc("Keep the pending counters in registers across whole metered functions, stored "
             "only before calls, returns and resumes"));

constexpr const char* kFuelUsedName = "__thread_local_fuel_used";
constexpr const char* kSignaturePendingName = "__thread_local_runtime_signature";

constexpr unsigned kFuel = 0;
constexpr unsigned kSignature = 1;

// One access of a pending counter.
struct Access {
  Instruction* instruction;
  unsigned counter;
};

// The accesses of the pair's two counters in `function`; false if the pair
// is used in any other way (its address passed on, a wider access, an
// ordered atomic), which the promotion could not follow.
bool collectAccesses(Function& function, const GlobalVariable& pair, std::vector<Access>& out) {
  const DataLayout& layout = function.getParent()->getDataLayout();
  for (Instruction& instruction : instructions(function)) {
    Value* pointer = nullptr;
    if (auto* load = dyn_cast<LoadInst>(&instruction)) {
      if (load->isUnordered()) pointer = load->getPointerOperand();
    } else if (auto* store = dyn_cast<StoreInst>(&instruction)) {
      if (store->isUnordered()) pointer = store->getPointerOperand();
    }
    if (pointer != nullptr) {
      int64_t offset = 0;
      if (GetPointerBaseWithConstantOffset(pointer, offset, layout) == &pair) {
        if (!getLoadStoreType(&instruction)->isIntegerTy(64) || (offset != 0 && offset != 8)) {
          return false;
        }
        out.push_back({&instruction, offset == 0 ? kFuel : kSignature});
        continue;
      }
    }
    for (const Value* operand : instruction.operands()) {
      if (operand->stripPointerCasts() == &pair) return false;
      if (const auto* expression = dyn_cast<ConstantExpr>(operand)) {
        int64_t offset = 0;
        if (GetPointerBaseWithConstantOffset(expression, offset, layout) == &pair) return false;
      }
    }
  }
  return true;
}

struct Promotion {
  std::array<AllocaInst*, 2> slots{};
  std::array<Constant*, 2> counters{};
  std::array<MDNode*, 2> tbaa{};
  SmallPtrSet<Instruction*, 16> reloads;  // stores into a slot of the counter's value
  SmallPtrSet<Instruction*, 16> writes;   // stores into a slot of a new value
  std::vector<LoadInst*> loads;           // the counters' values at the reloads
};

LoadInst* loadCounter(IRBuilder<>& builder, const Promotion& p, unsigned c) {
  LoadInst* value = builder.CreateAlignedLoad(builder.getInt64Ty(), p.counters[c], Align(8),
                                              c == kFuel ? "zor.fuel" : "zor.sig");
  value->setAtomic(AtomicOrdering::Unordered);
  if (p.tbaa[c] != nullptr) value->setMetadata(LLVMContext::MD_tbaa, p.tbaa[c]);
  markMeteringAccess(*value);
  return value;
}

// slot = counter, for both counters, before `at`.
void reload(Promotion& p, Instruction* at) {
  IRBuilder<> builder(at);
  for (unsigned c : {kFuel, kSignature}) {
    LoadInst* value = loadCounter(builder, p, c);
    p.loads.push_back(value);
    p.reloads.insert(builder.CreateStore(value, p.slots[c]));
  }
}

// A reload's value is what the counter holds until the next call, since
// nothing else writes it before then (a store back of an unchanged slot
// writes that same value). So it is loaded where it is first needed rather
// than at the reload: in the nearest block that dominates all its uses
// (for a phi, the end of the block the value comes from), before the first
// use there. A value kept in a register from the call on would often need
// a callee-saved register of its own.
void loadWhereUsed(const Promotion& p, const DominatorTree& dominators) {
  for (LoadInst* reloaded : p.loads) {
    if (reloaded->use_empty()) {
      reloaded->eraseFromParent();
      continue;
    }
    BasicBlock* common = nullptr;
    std::vector<Instruction*> points;
    for (Use& use : reloaded->uses()) {
      auto* user = cast<Instruction>(use.getUser());
      Instruction* at = user;
      if (auto* phi = dyn_cast<PHINode>(user)) at = phi->getIncomingBlock(use)->getTerminator();
      points.push_back(at);
      common = common == nullptr ? at->getParent()
                                 : dominators.findNearestCommonDominator(common, at->getParent());
    }
    Instruction* at = common->getTerminator();
    for (Instruction* point : points) {
      if (point->getParent() == common && point->comesBefore(at)) at = point;
    }
    if (common == reloaded->getParent() && at->comesBefore(reloaded)) continue;
    reloaded->moveBefore(at);
  }
}

// counter = slot, for the counters written since they were loaded, before
// `at`.
void store(Promotion& p, Instruction* at, const std::array<bool, 2>& written) {
  IRBuilder<> builder(at);
  for (unsigned c : {kFuel, kSignature}) {
    if (!written[c]) continue;
    Value* value = builder.CreateLoad(builder.getInt64Ty(), p.slots[c]);
    StoreInst* write = builder.CreateAlignedStore(value, p.counters[c], Align(8));
    write->setAtomic(AtomicOrdering::Unordered);
    if (p.tbaa[c] != nullptr) write->setMetadata(LLVMContext::MD_tbaa, p.tbaa[c]);
    markMeteringAccess(*write);
  }
}

bool promote(Function& function, GlobalVariable& pair, const std::vector<Access>& accesses) {
  LLVMContext& context = function.getContext();
  Type* i64 = Type::getInt64Ty(context);
  Promotion p;
  Constant* zero = ConstantInt::get(i64, 0);
  p.counters[kFuel] = ConstantExpr::getInBoundsGetElementPtr(
      pair.getValueType(), &pair, ArrayRef<Constant*>{zero, zero});
  p.counters[kSignature] = ConstantExpr::getInBoundsGetElementPtr(
      pair.getValueType(), &pair, ArrayRef<Constant*>{zero, ConstantInt::get(i64, 1)});
  for (const Access& access : accesses) {
    if (p.tbaa[access.counter] == nullptr) {
      p.tbaa[access.counter] = access.instruction->getMetadata(LLVMContext::MD_tbaa);
    }
  }

  // Collect first: the points where others may see the counters.
  std::vector<Instruction*> points;
  std::vector<InvokeInst*> invokes;
  for (Instruction& instruction : instructions(function)) {
    // Not followed: calls with several ways back, and funclet-based
    // exception handling (whose pads have no room for a reload).
    if (isa<CallBrInst>(instruction) ||
        (instruction.isEHPad() && !isa<LandingPadInst>(instruction))) {
      return false;
    }
    if (!observesPendingCounters(instruction)) continue;
    points.push_back(&instruction);
    if (auto* invoke = dyn_cast<InvokeInst>(&instruction)) invokes.push_back(invoke);
  }

  Instruction* start = &*function.getEntryBlock().getFirstInsertionPt();
  IRBuilder<> builder(start);
  for (unsigned c : {kFuel, kSignature}) {
    p.slots[c] = builder.CreateAlloca(i64, nullptr, c == kFuel ? "zor.fuel.reg" : "zor.sig.reg");
  }
  reload(p, start);

  // The function's own accesses become accesses of the slots.
  for (const Access& access : accesses) {
    AllocaInst* slot = p.slots[access.counter];
    if (auto* load = dyn_cast<LoadInst>(access.instruction)) {
      load->replaceAllUsesWith(new LoadInst(i64, slot, "", load));
    } else {
      auto* write = cast<StoreInst>(access.instruction);
      p.writes.insert(new StoreInst(write->getValueOperand(), slot, write));
    }
    access.instruction->eraseFromParent();
  }

  // After a call the counters hold what the callee left (a commit, its own
  // charges): reload. After an invoke, at both successors.
  SmallPtrSet<BasicBlock*, 8> landing_pads;
  for (Instruction* point : points) {
    if (auto* call = dyn_cast<CallInst>(point)) {
      if (!call->isMustTailCall()) reload(p, call->getNextNode());
    }
  }
  for (InvokeInst* invoke : invokes) {
    BasicBlock* normal = invoke->getNormalDest();
    if (normal->getSinglePredecessor() == nullptr) {
      normal = SplitEdge(invoke->getParent(), normal);
    }
    reload(p, &*normal->getFirstInsertionPt());
    landing_pads.insert(invoke->getUnwindDest());
  }
  for (BasicBlock* pad : landing_pads) reload(p, &*pad->getFirstInsertionPt());

  // Before each point, store each slot written since it was last loaded
  // in the same block. (A block is entered with slots that may have been
  // written.)
  SmallPtrSet<Instruction*, 32> is_point(points.begin(), points.end());
  for (BasicBlock& block : function) {
    std::array<bool, 2> written{true, true};
    for (Instruction& instruction : block) {
      auto* slot_store = dyn_cast<StoreInst>(&instruction);
      const unsigned c = slot_store != nullptr && slot_store->getPointerOperand() == p.slots[kSignature]
                             ? kSignature
                             : kFuel;
      if (p.reloads.contains(&instruction)) {
        written[c] = false;
      } else if (p.writes.contains(&instruction)) {
        written[c] = true;
      } else if (is_point.contains(&instruction)) {
        store(p, &instruction, written);
        written = {false, false};
      }
    }
  }

  DominatorTree dominators(function);
  PromoteMemToReg({p.slots[kFuel], p.slots[kSignature]}, dominators);
  loadWhereUsed(p, dominators);
  return true;
}

}  // namespace

PreservedAnalyses CounterPromotionPass::run(Function& function, FunctionAnalysisManager&) {
  if (!promote_counters || !function.hasFnAttribute(kMeteredAttribute)) {
    return PreservedAnalyses::all();
  }
  Module& module = *function.getParent();
  GlobalVariable* pair = module.getNamedGlobal(kPendingPair);
  if (pair == nullptr || !pair->isThreadLocal()) return PreservedAnalyses::all();
  // Code that names the counters themselves reaches the same memory by
  // another symbol.
  if (module.getNamedValue(kFuelUsedName) != nullptr ||
      module.getNamedValue(kSignaturePendingName) != nullptr) {
    return PreservedAnalyses::all();
  }
  std::vector<Access> accesses;
  if (!collectAccesses(function, *pair, accesses) || accesses.empty()) {
    return PreservedAnalyses::all();
  }
  if (!promote(function, *pair, accesses)) return PreservedAnalyses::all();
  ++NumFunctionsPromoted;
  return PreservedAnalyses::none();
}

}  // namespace zor::metering
