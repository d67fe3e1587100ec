#include "metering/pass/statistics.h"  // first: before every other LLVM header
#include "metering/pass/signature_table.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/MathExtras.h"
#include "metering/pass/metering_pass.h"

using namespace llvm;

#define DEBUG_TYPE "zor-metering-signature-table"

STATISTIC(NumConstantsTabled, "Signature constants in the module's table");
STATISTIC(NumConstantLoads, "Signature constants loaded from the table at their use");
STATISTIC(NumFunctionsWithTableBase, "Functions loading their constants through a base register");

namespace zor::metering {
namespace {

cl::opt<bool> signature_table(
    "zor-metering-signature-table", cl::init(true), cl::Hidden,
    cl::desc("Load the 64-bit signature constants of metered code from a read-only table "
             "instead of building them as immediates"));

constexpr const char* kSignaturePendingName = "__thread_local_runtime_signature";
constexpr const char* kRuntimeSignatureName = "__runtime_signature";
constexpr const char* kTableName = "zor.signature.constants";

// Whether `pointer` is the thread's pending signature: the pair's second
// half, or the counter by its own name.
bool isPendingSignature(const Value* pointer, const DataLayout& layout) {
  int64_t offset = 0;
  const Value* base = GetPointerBaseWithConstantOffset(pointer, offset, layout);
  const auto* variable = dyn_cast_or_null<GlobalVariable>(base);
  if (variable == nullptr) return false;
  if (variable->getName() == kPendingPair) return offset == 8;
  return variable->getName() == kSignaturePendingName && offset == 0;
}

// The values that become signatures: what is stored to the pending
// signature, and what the inline commits fold into the process' signature.
void signatureRoots(Function& function, std::vector<Value*>& roots) {
  const DataLayout& layout = function.getParent()->getDataLayout();
  for (Instruction& instruction : instructions(function)) {
    if (auto* store = dyn_cast<StoreInst>(&instruction)) {
      if (isPendingSignature(store->getPointerOperand(), layout)) {
        roots.push_back(store->getValueOperand());
      }
    } else if (auto* update = dyn_cast<AtomicRMWInst>(&instruction)) {
      const auto* target = dyn_cast<GlobalVariable>(update->getPointerOperand()->stripPointerCasts());
      if (update->getOperation() == AtomicRMWInst::Xor && target != nullptr &&
          target->getName() == kRuntimeSignatureName) {
        roots.push_back(update->getValOperand());
      }
    }
  }
}

// A constant worth a load: 64 bits that no sign-extended 32-bit immediate
// holds (smaller ones are as short inline on both targets).
bool worthTabling(const Value* value) {
  const auto* constant = dyn_cast<ConstantInt>(value);
  return constant != nullptr && constant->getBitWidth() == 64 &&
         !isInt<32>(constant->getSExtValue());
}

// One use of a constant to be loaded from the table.
struct ConstantUse {
  Instruction* user;
  unsigned operand;
};

// The uses of wide constants among the values that flow into `roots`,
// through xor, or, and, select (the chosen values) and phi. A select
// inside a loop keeps its immediates: the back end builds them once,
// before the loop, and the select is one conditional move, where loads
// would be chosen by address in every iteration (two instructions more in
// k-means' innermost loop).
std::vector<ConstantUse> constantUses(const std::vector<Value*>& roots, const LoopInfo& loops) {
  std::vector<ConstantUse> uses;
  SmallPtrSet<Value*, 32> seen;
  std::vector<Value*> work(roots);
  while (!work.empty()) {
    Value* value = work.back();
    work.pop_back();
    auto* instruction = dyn_cast<Instruction>(value);
    if (instruction == nullptr || !seen.insert(instruction).second) continue;
    std::vector<unsigned> operands;
    if (auto* binary = dyn_cast<BinaryOperator>(instruction)) {
      const auto opcode = binary->getOpcode();
      if (opcode == Instruction::Xor || opcode == Instruction::Or || opcode == Instruction::And) {
        operands = {0, 1};
      }
    } else if (isa<SelectInst>(instruction)) {
      if (loops.getLoopFor(instruction->getParent()) != nullptr) continue;
      operands = {1, 2};
    } else if (auto* phi = dyn_cast<PHINode>(instruction)) {
      for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i) operands.push_back(i);
    }
    for (unsigned operand : operands) {
      Value* input = instruction->getOperand(operand);
      if (worthTabling(input)) {
        uses.push_back({instruction, operand});
      } else {
        work.push_back(input);
      }
    }
  }
  return uses;
}

uint64_t valueOf(const ConstantUse& use) {
  return cast<ConstantInt>(use.user->getOperand(use.operand))->getZExtValue();
}

// The constants of one function and how it reaches them.
struct FunctionUses {
  Function* function;
  std::vector<ConstantUse> uses;
  bool by_base = false;
  unsigned slice = 0;                   // its first entry, if by_base
  unsigned bias = 0;                    // the base's entry in the slice
  DenseMap<uint64_t, unsigned> index;   // value -> entry
};

// On x86-64 a RIP-relative xor is 7 bytes; through a base register with a
// one-byte offset it is 4. The base costs its address (7 bytes) and, in a
// function that calls, saving a callee-saved register (2). Only the first
// 32 entries of a slice have one-byte offsets.
constexpr unsigned kBaseBias = 16;
constexpr unsigned kShortOffsetEntries = 32;
bool baseOffsetsPay(size_t uses, size_t distinct) {
  const size_t short_uses = distinct <= kShortOffsetEntries ? uses : uses * kShortOffsetEntries / distinct;
  return short_uses * 3 >= 7 + 2 + 6;
}

}  // namespace

PreservedAnalyses SignatureTablePass::run(Module& module, ModuleAnalysisManager&) {
  if (!signature_table || module.getNamedGlobal(kTableName) != nullptr) {
    return PreservedAnalyses::all();
  }
  std::vector<FunctionUses> functions;
  for (Function& function : module) {
    if (function.isDeclaration() || !function.hasFnAttribute(kMeteredAttribute)) continue;
    std::vector<Value*> roots;
    signatureRoots(function, roots);
    DominatorTree dominators(function);
    LoopInfo loops(dominators);
    std::vector<ConstantUse> found = constantUses(roots, loops);
    if (found.empty()) continue;
    FunctionUses& f = functions.emplace_back();
    f.function = &function;
    f.uses = std::move(found);
  }
  if (functions.empty()) return PreservedAnalyses::all();

  // The table: one shared entry per distinct value for the functions that
  // load from it directly, and a slice of its own, most used first, for
  // each function that loads through a base.
  const bool short_offsets = Triple(module.getTargetTriple()).getArch() == Triple::x86_64;
  std::vector<uint64_t> values;
  DenseMap<uint64_t, unsigned> shared;
  for (FunctionUses& f : functions) {
    DenseMap<uint64_t, unsigned> count;
    for (const ConstantUse& use : f.uses) ++count[valueOf(use)];
    // Not in leaves and self-recursive functions, whose many short frames
    // would each pay for the base's address.
    f.by_base = short_offsets && !callsOnlyItself(*f.function) &&
                baseOffsetsPay(f.uses.size(), count.size());
    if (!f.by_base) {
      for (const ConstantUse& use : f.uses) {
        if (shared.try_emplace(valueOf(use), values.size()).second) values.push_back(valueOf(use));
      }
      f.index = shared;
      continue;
    }
    std::vector<std::pair<unsigned, uint64_t>> ranked;
    for (const auto& entry : count) ranked.push_back({entry.second, entry.first});
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    f.slice = static_cast<unsigned>(values.size());
    // At most one past the slice's end, so the base is within the table.
    f.bias = std::min<unsigned>(kBaseBias, static_cast<unsigned>(ranked.size()));
    for (const auto& entry : ranked) {
      f.index[entry.second] = static_cast<unsigned>(values.size());
      values.push_back(entry.second);
    }
  }

  LLVMContext& context = module.getContext();
  Type* i64 = Type::getInt64Ty(context);
  ArrayType* table_type = ArrayType::get(i64, values.size());
  std::vector<Constant*> entries;
  for (uint64_t value : values) entries.push_back(ConstantInt::get(i64, value));
  auto* table = new GlobalVariable(module, table_type, /*isConstant=*/true,
                                   GlobalValue::PrivateLinkage,
                                   ConstantArray::get(table_type, entries), kTableName);
  table->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
  table->setAlignment(Align(8));
  // The optimiser may not read the initializer, so the loads stay loads.
  table->setExternallyInitialized(true);
  NumConstantsTabled += values.size();

  MDNode* invariant = MDNode::get(context, {});
  for (FunctionUses& f : functions) {
    // The base points up to kBaseBias entries into the slice, so that
    // one-byte offsets (-128 to 127) reach its first 32 entries.
    Value* base = nullptr;
    if (f.by_base) {
      IRBuilder<> builder(&*f.function->getEntryBlock().getFirstInsertionPt());
      Constant* biased = ConstantExpr::getInBoundsGetElementPtr(
          table_type, table,
          ArrayRef<Constant*>{ConstantInt::get(i64, 0), ConstantInt::get(i64, f.slice + f.bias)});
      Type* pointer = biased->getType();
      // "=r,0": the output is the input, in a register; the statement is
      // empty, and instruction selection cannot see through it, so the
      // address is built once and kept.
      InlineAsm* pass_through = InlineAsm::get(FunctionType::get(pointer, {pointer}, false), "",
                                               "=r,0", /*hasSideEffects=*/false);
      CallInst* call = builder.CreateCall(pass_through, {biased}, "zor.sig.constants");
      call->setDoesNotThrow();
      call->setDoesNotAccessMemory();
      base = call;
      ++NumFunctionsWithTableBase;
    }
    // A phi takes one value per predecessor, even when it lists that
    // predecessor more than once (a switch's cases): one load each.
    DenseMap<std::pair<PHINode*, BasicBlock*>, Value*> phi_loads;
    for (const ConstantUse& use : f.uses) {
      const unsigned index = f.index[valueOf(use)];
      Instruction* at = use.user;
      auto* phi = dyn_cast<PHINode>(use.user);
      if (phi != nullptr) {
        BasicBlock* from = phi->getIncomingBlock(use.operand);
        auto found = phi_loads.find({phi, from});
        if (found != phi_loads.end()) {
          phi->setIncomingValue(use.operand, found->second);
          continue;
        }
        at = from->getTerminator();
      }
      IRBuilder<> builder(at);
      Value* address =
          base != nullptr
              ? builder.CreateConstInBoundsGEP1_64(
                    i64, base, static_cast<int64_t>(index) - f.slice - f.bias)
              : builder.CreateConstInBoundsGEP2_64(table_type, table, 0, index);
      LoadInst* load = builder.CreateAlignedLoad(i64, address, Align(8), "zor.sig.constant");
      load->setMetadata(LLVMContext::MD_invariant_load, invariant);
      markMeteringAccess(*load);
      ++NumConstantLoads;
      use.user->setOperand(use.operand, load);
      if (phi != nullptr) phi_loads[{phi, phi->getIncomingBlock(use.operand)}] = load;
    }
  }
  return PreservedAnalyses::none();
}

}  // namespace zor::metering
