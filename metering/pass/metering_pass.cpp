#include "metering/pass/metering_pass.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSwitch.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalAlias.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"

using namespace llvm;

namespace zor::metering {
namespace {

constexpr const char* kFuelUsed = "__thread_local_fuel_used";
constexpr const char* kSignaturePending = "__thread_local_runtime_signature";
constexpr const char* kCommit = "__commit_tls";
constexpr const char* kCheckFuel = "__check_fuel";
constexpr const char* kCurrMemory = "__curr_memory_usage";
constexpr const char* kMaxMemory = "__max_memory_usage";
constexpr const char* kTotalMemory = "__total_memory_usage";

constexpr int64_t kMinCharge = 1;
constexpr int64_t kMaxCharge = 76;

// ---------------------------------------------------------------------------
// What is instrumented

// The one filter deciding whether a function is metered: every definition
// except the metering runtime's own routines, naked functions (no code may
// be added to them) and functions already metered by an earlier run.
bool shouldMeter(const Function& function) {
  if (function.isDeclaration()) return false;
  const StringRef name = function.getName();
  if (name.startswith(kCommit) || name.startswith(kCheckFuel)) return false;
  if (function.hasFnAttribute(Attribute::Naked)) return false;
  if (function.hasFnAttribute(kMeteredAttribute)) return false;
  return true;
}

enum class AllocatorKind { kNone, kAllocate, kReallocate, kRelease, kUnsizedRelease };

struct AllocatorCall {
  CallBase* call;
  AllocatorKind kind;
};

// Allocator entry points by symbol name (LP64 Itanium manglings of the
// standard global operators).
AllocatorKind allocatorKind(StringRef name) {
  return StringSwitch<AllocatorKind>(name)
      .Cases("host_alloc", "_Znwm", "_Znam", AllocatorKind::kAllocate)
      .Cases("_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", AllocatorKind::kAllocate)
      .Cases("_ZnwmSt11align_val_t", "_ZnamSt11align_val_t", AllocatorKind::kAllocate)
      .Cases("_ZnwmSt11align_val_tRKSt9nothrow_t", "_ZnamSt11align_val_tRKSt9nothrow_t",
             AllocatorKind::kAllocate)
      .Case("host_realloc", AllocatorKind::kReallocate)
      .Cases("host_dealloc", "_ZdlPvm", "_ZdaPvm", AllocatorKind::kRelease)
      .Cases("_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t", AllocatorKind::kRelease)
      .Cases("_ZdlPv", "_ZdaPv", AllocatorKind::kUnsizedRelease)
      .Cases("_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", AllocatorKind::kUnsizedRelease)
      .Cases("_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", AllocatorKind::kUnsizedRelease)
      .Cases("_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t",
             AllocatorKind::kUnsizedRelease)
      .Default(AllocatorKind::kNone);
}

// Argument positions of the sizes: allocate (size, ...), reallocate
// (ptr, old, align, new), release (ptr, size, ...).
bool hasIntegerArgs(const CallBase& call, std::initializer_list<unsigned> positions) {
  for (unsigned position : positions) {
    if (position >= call.arg_size() || !call.getArgOperand(position)->getType()->isIntegerTy())
      return false;
  }
  return true;
}

const Function* directCallee(const CallBase& call) {
  return dyn_cast<Function>(call.getCalledOperand()->stripPointerCasts());
}

// ---------------------------------------------------------------------------
// Charge and signature constant of a block

// Instructions that carry no work of their own and whose presence depends on
// build flags (-g, -O level) or on the pointer representation (bitcasts),
// so they must not change the charge.
bool isFreeInstruction(const Instruction& instruction) {
  if (isa<PHINode>(instruction) || isa<BitCastInst>(instruction) ||
      instruction.isDebugOrPseudoInst()) {
    return true;
  }
  if (const auto* intrinsic = dyn_cast<IntrinsicInst>(&instruction)) {
    return intrinsic->isLifetimeStartOrEnd();
  }
  return false;
}

// Charge: the block's instructions at count time, clamped to [1, 76].
int64_t blockCharge(const BasicBlock& block) {
  int64_t count = 0;
  for (const Instruction& instruction : block) {
    if (!isFreeInstruction(instruction)) ++count;
  }
  return std::clamp(count, kMinCharge, kMaxCharge);
}

uint64_t mix64(uint64_t x) {  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Signature constant: a hash of the function's (original) name and the
// block's index in it; the same on every build of the same code.
uint64_t blockSignature(StringRef function_name, unsigned block_index) {
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : function_name) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return mix64(hash ^ mix64(block_index + 1));
}

// ---------------------------------------------------------------------------
// Counters as seen from a metered module

// Root of the module's existing type-based alias information, so that the
// counters' own types share one type system with the rest of the code
// (accesses under different roots are never told apart).
MDNode* tbaaRoot(Module& module, MDBuilder& builder) {
  for (Function& function : module) {
    for (Instruction& instruction : instructions(function)) {
      const MDNode* tag = instruction.getMetadata(LLVMContext::MD_tbaa);
      if (tag == nullptr || tag->getNumOperands() < 2) continue;
      auto* node = dyn_cast<MDNode>(tag->getOperand(1));
      while (node != nullptr && node->getNumOperands() >= 2) {
        node = dyn_cast<MDNode>(node->getOperand(1));
      }
      if (node != nullptr && node->getNumOperands() == 1 && isa<MDString>(node->getOperand(0))) {
        return node;
      }
    }
  }
  return builder.createTBAARoot("Simple C++ TBAA");
}

GlobalVariable* counter(Module& module, const char* name, bool thread_local_counter) {
  Type* i64 = Type::getInt64Ty(module.getContext());
  auto* variable = dyn_cast<GlobalVariable>(module.getOrInsertGlobal(name, i64));
  if (variable == nullptr) return nullptr;
  if (thread_local_counter) {
    // Initial-exec: one offset load per access, no __tls_get_addr call. The
    // two counters fit in the static TLS surplus of a dlopened library.
    variable->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
    if (variable->isDeclaration()) variable->setVisibility(GlobalValue::HiddenVisibility);
  }
  return variable;
}

struct Counters {
  GlobalVariable* fuel = nullptr;
  GlobalVariable* signature = nullptr;
  GlobalVariable* curr = nullptr;
  GlobalVariable* max = nullptr;
  GlobalVariable* total = nullptr;
  MDNode* fuel_tbaa = nullptr;
  MDNode* signature_tbaa = nullptr;
};

Counters declareCounters(Module& module) {
  Counters counters;
  MDBuilder builder(module.getContext());
  counters.fuel = counter(module, kFuelUsed, true);
  counters.signature = counter(module, kSignaturePending, true);
  counters.curr = counter(module, kCurrMemory, false);
  counters.max = counter(module, kMaxMemory, false);
  counters.total = counter(module, kTotalMemory, false);
  // Each pending counter gets its own scalar type below "omnipotent char":
  // no other access of the program can alias it, so LICM keeps both in
  // registers across call-free loops.
  MDNode* root = tbaaRoot(module, builder);
  MDNode* any = builder.createTBAAScalarTypeNode("omnipotent char", root);
  MDNode* fuel_type = builder.createTBAAScalarTypeNode("zor pending fuel", any);
  MDNode* signature_type = builder.createTBAAScalarTypeNode("zor pending signature", any);
  counters.fuel_tbaa = builder.createTBAAStructTagNode(fuel_type, fuel_type, 0);
  counters.signature_tbaa = builder.createTBAAStructTagNode(signature_type, signature_type, 0);
  return counters;
}

// ---------------------------------------------------------------------------
// Instrumentation

void addBlockUpdate(BasicBlock& block, int64_t charge, uint64_t signature,
                    const Counters& counters) {
  auto insertion_point = block.getFirstInsertionPt();
  if (insertion_point == block.end()) return;  // no room (exception dispatch block)
  IRBuilder<> builder(&block, insertion_point);
  Type* i64 = builder.getInt64Ty();
  LoadInst* fuel = builder.CreateLoad(i64, counters.fuel, "zor.fuel");
  fuel->setMetadata(LLVMContext::MD_tbaa, counters.fuel_tbaa);
  StoreInst* fuel_store = builder.CreateStore(builder.CreateAdd(fuel, builder.getInt64(charge)),
                                              counters.fuel);
  fuel_store->setMetadata(LLVMContext::MD_tbaa, counters.fuel_tbaa);
  if (signature == 0) return;
  LoadInst* pending = builder.CreateLoad(i64, counters.signature, "zor.sig");
  pending->setMetadata(LLVMContext::MD_tbaa, counters.signature_tbaa);
  StoreInst* signature_store = builder.CreateStore(
      builder.CreateXor(pending, builder.getInt64(signature)), counters.signature);
  signature_store->setMetadata(LLVMContext::MD_tbaa, counters.signature_tbaa);
}

AtomicRMWInst* atomicUpdate(IRBuilder<>& builder, AtomicRMWInst::BinOp operation,
                            GlobalVariable* target, Value* value) {
  return builder.CreateAtomicRMW(operation, target, value, MaybeAlign(8),
                                 AtomicOrdering::Monotonic);
}

// The memory-counter updates, immediately before the allocator call, in
// this order: allocate n: curr += n (keeping before), total += n,
// max = max(max, before); reallocate old -> new: d = new - old, curr += d
// (keeping before), total += max(d, 0), max = max(max, before); release n:
// curr -= n. All relaxed; the peak update is a signed atomic max.
void addAccounting(const AllocatorCall& site, const Counters& counters) {
  IRBuilder<> builder(site.call);
  Type* i64 = builder.getInt64Ty();
  auto size_arg = [&](unsigned position) {
    return builder.CreateZExtOrTrunc(site.call->getArgOperand(position), i64);
  };
  switch (site.kind) {
    case AllocatorKind::kAllocate: {
      Value* size = size_arg(0);
      Value* before = atomicUpdate(builder, AtomicRMWInst::Add, counters.curr, size);
      atomicUpdate(builder, AtomicRMWInst::Add, counters.total, size);
      atomicUpdate(builder, AtomicRMWInst::Max, counters.max, before);
      break;
    }
    case AllocatorKind::kReallocate: {
      Value* change = builder.CreateSub(size_arg(3), size_arg(1), "zor.realloc.change");
      Value* before = atomicUpdate(builder, AtomicRMWInst::Add, counters.curr, change);
      Value* growth = builder.CreateSelect(
          builder.CreateICmpSGT(change, builder.getInt64(0)), change, builder.getInt64(0),
          "zor.realloc.growth");
      atomicUpdate(builder, AtomicRMWInst::Add, counters.total, growth);
      atomicUpdate(builder, AtomicRMWInst::Max, counters.max, before);
      break;
    }
    case AllocatorKind::kRelease:
      atomicUpdate(builder, AtomicRMWInst::Sub, counters.curr, size_arg(1));
      break;
    case AllocatorKind::kNone:
    case AllocatorKind::kUnsizedRelease:
      break;
  }
}

void reportUnsizedRelease(const Function& function, const CallBase& call, StringRef callee) {
  const std::string message =
      "zor-metering: the deallocation size is unknown at this call of '" + demangle(callee.str()) +
      "', so the memory counters cannot account it; build metered code with "
      "-fsized-deallocation and release through a sized operator delete";
  function.getContext().diagnose(
      DiagnosticInfoUnsupported(function, message, call.getDebugLoc()));
}

void reportUnexpectedSignature(const Function& function, const CallBase& call, StringRef callee) {
  const std::string message = "zor-metering: allocator call of '" + callee.str() +
                              "' has an unexpected signature and is not accounted";
  function.getContext().diagnose(
      DiagnosticInfoUnsupported(function, message, call.getDebugLoc(), DS_Warning));
}

// Finds the allocator call sites of a function, reporting those it cannot
// account.
std::vector<AllocatorCall> collectAllocatorCalls(Function& function) {
  std::vector<AllocatorCall> sites;
  for (Instruction& instruction : instructions(function)) {
    auto* call = dyn_cast<CallBase>(&instruction);
    if (call == nullptr) continue;
    const Function* callee = directCallee(*call);
    if (callee == nullptr) continue;
    const AllocatorKind kind = allocatorKind(callee->getName());
    bool well_formed = true;
    switch (kind) {
      case AllocatorKind::kNone:
        continue;
      case AllocatorKind::kUnsizedRelease:
        reportUnsizedRelease(function, *call, callee->getName());
        continue;
      case AllocatorKind::kAllocate:
        well_formed = hasIntegerArgs(*call, {0});
        break;
      case AllocatorKind::kReallocate:
        well_formed = hasIntegerArgs(*call, {1, 3});
        break;
      case AllocatorKind::kRelease:
        well_formed = hasIntegerArgs(*call, {1});
        break;
    }
    if (!well_formed) {
      reportUnexpectedSignature(function, *call, callee->getName());
      continue;
    }
    sites.push_back({call, kind});
  }
  return sites;
}

// Metered definitions that the linker could otherwise merge with an
// unmetered copy of the same inline function (linkonce: any one copy may be
// kept) get a distinct name and comdat; the metered copies of several
// metered objects still merge among themselves. available_externally bodies
// become such metered copies too, so that whether a call of an extern
// template member is metered does not depend on whether it was inlined.
// (Other available_externally bodies are metered where they are inlined.)
// weak_odr and weak definitions keep their names: a weak_odr definition is
// the one other objects refer to (explicit instantiation), and a weak one
// exists to be replaced by a strong definition.
void giveMeteredCopiesDistinctNames(Module& module, const std::vector<Function*>& metered) {
  const bool elf = Triple(module.getTargetTriple()).isOSBinFormatELF();
  std::vector<GlobalValue*> to_rename;
  SmallPtrSet<const GlobalObject*, 32> renamed_objects;
  std::vector<Function*> needs_comdat;
  for (Function* function : metered) {
    // Only C++ bodies: a C gnu_inline body may call the external definition
    // of its own name (through an asm label), which a rename would turn
    // into a call of itself.
    if (function->hasAvailableExternallyLinkage() && function->getName().startswith("_Z")) {
      function->setLinkage(GlobalValue::LinkOnceODRLinkage);
      if (elf && !function->hasComdat()) needs_comdat.push_back(function);
    }
    if (function->hasLinkOnceLinkage()) {
      to_rename.push_back(function);
      renamed_objects.insert(function);
    }
  }
  for (GlobalAlias& alias : module.aliases()) {
    if (alias.hasLinkOnceLinkage() && renamed_objects.contains(alias.getAliaseeObject())) {
      to_rename.push_back(&alias);
    }
  }
  // Virtual tables (and VTTs, construction tables) of classes without a key
  // function hold the metered copies of their virtual functions.
  for (GlobalVariable& variable : module.globals()) {
    const StringRef name = variable.getName();
    if (variable.hasLinkOnceLinkage() &&
        (name.startswith("_ZTV") || name.startswith("_ZTT") || name.startswith("_ZTC"))) {
      to_rename.push_back(&variable);
    }
  }

  DenseMap<const Comdat*, Comdat*> new_comdats;
  for (GlobalValue* value : to_rename) {
    auto* object = dyn_cast<GlobalObject>(value);
    if (object == nullptr || !object->hasComdat()) continue;
    const Comdat* old_comdat = object->getComdat();
    if (new_comdats.count(old_comdat) != 0) continue;
    Comdat* comdat = module.getOrInsertComdat((old_comdat->getName() + kMeteredSuffix).str());
    comdat->setSelectionKind(old_comdat->getSelectionKind());
    new_comdats[old_comdat] = comdat;
  }
  for (GlobalObject& object : module.global_objects()) {
    if (!object.hasComdat()) continue;
    auto found = new_comdats.find(object.getComdat());
    if (found != new_comdats.end()) object.setComdat(found->second);
  }
  for (GlobalValue* value : to_rename) {
    value->setName(value->getName() + kMeteredSuffix);
    // Only metered objects of this link refer to the new name.
    if (!value->hasLocalLinkage()) value->setVisibility(GlobalValue::HiddenVisibility);
  }
  for (Function* function : needs_comdat) {
    function->setComdat(module.getOrInsertComdat(function->getName()));
  }
}

// ---------------------------------------------------------------------------
// Commit points

Function* commitFunction(Module& module) {
  LLVMContext& context = module.getContext();
  FunctionCallee callee =
      module.getOrInsertFunction(kCommit, FunctionType::get(Type::getVoidTy(context), false));
  auto* function = dyn_cast<Function>(callee.getCallee());
  if (function != nullptr && function->isDeclaration()) {
    function->setVisibility(GlobalValue::HiddenVisibility);
    function->setDoesNotThrow();
  }
  return function;
}

const Instruction* previousNonDebug(const Instruction* instruction) {
  const Instruction* previous = instruction->getPrevNode();
  while (previous != nullptr && previous->isDebugOrPseudoInst()) previous = previous->getPrevNode();
  return previous;
}

// The instruction before which the exit of `ret` commits: the musttail call
// it returns, or a plain tail call whose result it returns directly (so the
// call stays in tail position); otherwise the ret itself.
Instruction* commitPoint(ReturnInst& ret) {
  BasicBlock& block = *ret.getParent();
  if (CallInst* must_tail = block.getTerminatingMustTailCall()) return must_tail;
  const Instruction* previous = previousNonDebug(&ret);
  const Value* returned = ret.getReturnValue();
  if (previous != nullptr && isa<BitCastInst>(previous) && returned == previous) {
    returned = cast<BitCastInst>(previous)->getOperand(0);
    previous = previousNonDebug(previous);
  }
  const auto* call = dyn_cast_or_null<CallInst>(previous);
  if (call != nullptr && call->isTailCall() && !isa<IntrinsicInst>(call) &&
      !call->doesNotReturn() && (returned == nullptr || returned == call)) {
    return const_cast<CallInst*>(call);
  }
  return &ret;
}

}  // namespace

PreservedAnalyses MeteringCountPass::run(Module& module, ModuleAnalysisManager&) {
  std::vector<Function*> metered;
  for (Function& function : module) {
    if (shouldMeter(function)) metered.push_back(&function);
  }
  if (metered.empty()) return PreservedAnalyses::all();

  const Counters counters = declareCounters(module);
  if (counters.fuel == nullptr || counters.signature == nullptr || counters.curr == nullptr ||
      counters.max == nullptr || counters.total == nullptr) {
    module.getContext().diagnose(DiagnosticInfoUnsupported(
        *metered.front(), "zor-metering: a metering counter is declared with another type"));
    return PreservedAnalyses::all();
  }

  for (Function* function : metered) {
    // Collect first (charges from the code as written, allocator sites),
    // then mutate.
    const std::string name = function->getName().str();
    std::vector<std::pair<BasicBlock*, int64_t>> blocks;
    for (BasicBlock& block : *function) blocks.emplace_back(&block, blockCharge(block));
    const std::vector<AllocatorCall> allocator_calls = collectAllocatorCalls(*function);

    unsigned index = 0;
    for (auto& [block, charge] : blocks) {
      addBlockUpdate(*block, charge, blockSignature(name, index++), counters);
    }
    for (const AllocatorCall& site : allocator_calls) addAccounting(site, counters);
    function->addFnAttr(kMeteredAttribute);
  }
  giveMeteredCopiesDistinctNames(module, metered);
  return PreservedAnalyses::none();
}

PreservedAnalyses MeteringCommitPass::run(Module& module, ModuleAnalysisManager&) {
  std::vector<Instruction*> points;
  for (Function& function : module) {
    if (function.isDeclaration() || !function.hasFnAttribute(kMeteredAttribute)) continue;
    for (BasicBlock& block : function) {
      if (auto* ret = dyn_cast<ReturnInst>(block.getTerminator())) {
        points.push_back(commitPoint(*ret));
      }
    }
  }
  if (points.empty()) return PreservedAnalyses::all();
  Function* commit = commitFunction(module);
  if (commit == nullptr) {
    module.getContext().diagnose(DiagnosticInfoUnsupported(
        *points.front()->getFunction(), "zor-metering: __commit_tls is declared with another type"));
    return PreservedAnalyses::all();
  }
  for (Instruction* point : points) {
    IRBuilder<> builder(point);
    CallInst* call = builder.CreateCall(commit);
    call->setDebugLoc(point->getDebugLoc());
    call->setDoesNotThrow();
  }
  return PreservedAnalyses::none();
}

}  // namespace zor::metering
