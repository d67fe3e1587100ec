#include "metering/pass/statistics.h"  // first: before every other LLVM header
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
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalAlias.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

using namespace llvm;

#define DEBUG_TYPE "zor-metering"

STATISTIC(NumBlocksCharged, "Blocks charged at their entry");
STATISTIC(NumArmsJoined, "Arms of branches charged at their join");
STATISTIC(NumSelectCharges, "Joins charged by a select on their branch's condition");
STATISTIC(NumPhiCharges, "Joins charged by a phi of the edge taken");
STATISTIC(NumAllocationsAccounted, "Allocator call sites accounted");
STATISTIC(NumArrayHeaderReleases, "Unsized array deletes accounted by the array's header");
STATISTIC(NumReleasesSizedByAllocation, "Unsized deletes sized by the allocation they release");
STATISTIC(NumUnsizedReleasesRefused, "Unsized deletes refused");
STATISTIC(NumCopiesRenamed, "Metered linkonce definitions given a distinct name");
STATISTIC(NumCommitCalls, "Exits committing through a call of __commit_tls");
STATISTIC(NumCommitsInlined, "Exits committing inline");
STATISTIC(NumCommitsIfPending, "Exits calling __commit_tls only when something is pending");
STATISTIC(NumTailCommits, "Commits placed before a tail call");
STATISTIC(NumRecursionsInlined, "Self-recursive calls given an inlined copy of their callee");

namespace zor::metering {
namespace {

cl::opt<bool> select_charges(
    "zor-metering-select-charges", cl::init(true), cl::Hidden,
    cl::desc("Charge the call-free arms of branches where they join, with a constant chosen "
             "by the arm taken, so that short arms can still be if-converted"));

cl::opt<bool> inline_hint(
    "zor-metering-inline-hint", cl::init(true), cl::Hidden,
    cl::desc("Mark metered functions as inline candidates, giving back the inlining threshold "
             "their metering takes"));

cl::opt<bool> inline_recursion_option(
    "zor-metering-inline-recursion", cl::init(true), cl::Hidden,
    cl::desc("When optimising, inline one level of the recursion of small self-recursive "
             "metered functions once they are counted"));

cl::opt<bool> inline_commits(
    "zor-metering-inline-commits", cl::init(true), cl::Hidden,
    cl::desc("Commit at function exits with inline code instead of a call of __commit_tls"));

constexpr const char* kFuelUsed = "__thread_local_fuel_used";
constexpr const char* kSignaturePending = "__thread_local_runtime_signature";
constexpr const char* kCommit = "__commit_tls";
constexpr const char* kCheckFuel = "__check_fuel";
constexpr const char* kFuelRemaining = "__fuel_remaining";
constexpr const char* kRuntimeSignature = "__runtime_signature";
constexpr const char* kCurrMemory = "__curr_memory_usage";
constexpr const char* kMaxMemory = "__max_memory_usage";
constexpr const char* kTotalMemory = "__total_memory_usage";

constexpr int64_t kMinCharge = 1;
constexpr int64_t kMaxCharge = 76;

// Arms that SimplifyCFG turns into selects: a few cheap instructions, into
// joins of at most three phis (its limits: two-entry phis fold if both arms
// together cost at most four basic instructions; triangles speculate up
// to two).
constexpr unsigned kShortArm = 3;
constexpr unsigned kMaxJoinPhis = 3;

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

// kArrayRelease: an unsized operator delete[], whose size the plug-in's
// allocator keeps in the array's header (kArraySizeHeader).
// kUnsizedRelease: an unsized scalar operator delete.
enum class AllocatorKind {
  kNone, kAllocate, kReallocate, kRelease, kArrayRelease, kUnsizedRelease
};

struct AllocatorCall {
  CallBase* call;
  AllocatorKind kind;
  // A release whose size is that of the allocation its pointer comes
  // straight from (an unsized delete of what a new of this function just
  // returned), or null: the size is the call's own argument (or header).
  Value* known_size = nullptr;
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
      .Cases("_ZdaPv", "_ZdaPvSt11align_val_t", AllocatorKind::kArrayRelease)
      .Cases("_ZdaPvRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t",
             AllocatorKind::kArrayRelease)
      .Cases("_ZdlPv", "_ZdlPvSt11align_val_t", AllocatorKind::kUnsizedRelease)
      .Cases("_ZdlPvRKSt9nothrow_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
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

// Initial-exec: one offset load per access, no __tls_get_addr call. The
// pending counters fit in the static TLS surplus of a dlopened library.
GlobalVariable* threadLocal(Module& module, const char* name, Type* type) {
  auto* variable = dyn_cast<GlobalVariable>(module.getOrInsertGlobal(name, type));
  if (variable == nullptr) return nullptr;
  variable->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
  if (variable->isDeclaration()) variable->setVisibility(GlobalValue::HiddenVisibility);
  return variable;
}

GlobalVariable* global(Module& module, const char* name) {
  return dyn_cast<GlobalVariable>(
      module.getOrInsertGlobal(name, Type::getInt64Ty(module.getContext())));
}

bool namesPendingCounter(const Module& module) {
  return module.getNamedValue(kFuelUsed) != nullptr ||
         module.getNamedValue(kSignaturePending) != nullptr;
}

struct Counters {
  // Addresses of the thread's pending fuel and signature.
  Constant* fuel = nullptr;
  Constant* signature = nullptr;
  GlobalVariable* curr = nullptr;
  GlobalVariable* max = nullptr;
  GlobalVariable* total = nullptr;
  MDNode* fuel_tbaa = nullptr;
  MDNode* signature_tbaa = nullptr;
};

// The pending counters are addressed through the runtime's pair, so that
// both share one thread-local offset, unless the module's own code names
// one of the two counters: then through the two names, so that its
// accesses and the metering's are seen to be the same memory.
Counters declareCounters(Module& module) {
  Counters counters;
  LLVMContext& context = module.getContext();
  Type* i64 = Type::getInt64Ty(context);
  const bool by_name = module.getNamedValue(kPendingPair) == nullptr && namesPendingCounter(module);
  if (by_name) {
    counters.fuel = threadLocal(module, kFuelUsed, i64);
    counters.signature = threadLocal(module, kSignaturePending, i64);
  } else {
    ArrayType* pair_type = ArrayType::get(i64, 2);
    GlobalVariable* pair = threadLocal(module, kPendingPair, pair_type);
    if (pair != nullptr) {
      if (pair->isDeclaration()) pair->setAlignment(Align(16));
      Constant* zero = ConstantInt::get(i64, 0);
      Constant* one = ConstantInt::get(i64, 1);
      counters.fuel = ConstantExpr::getInBoundsGetElementPtr(pair_type, pair,
                                                             ArrayRef<Constant*>{zero, zero});
      counters.signature = ConstantExpr::getInBoundsGetElementPtr(pair_type, pair,
                                                                  ArrayRef<Constant*>{zero, one});
    }
  }
  counters.curr = global(module, kCurrMemory);
  counters.max = global(module, kMaxMemory);
  counters.total = global(module, kTotalMemory);
  // Each pending counter gets its own scalar type below "omnipotent char":
  // no other access of the program can alias it, so LICM keeps both in
  // registers across call-free loops.
  MDBuilder builder(context);
  MDNode* root = tbaaRoot(module, builder);
  MDNode* any = builder.createTBAAScalarTypeNode("omnipotent char", root);
  MDNode* fuel_type = builder.createTBAAScalarTypeNode("zor pending fuel", any);
  MDNode* signature_type = builder.createTBAAScalarTypeNode("zor pending signature", any);
  counters.fuel_tbaa = builder.createTBAAStructTagNode(fuel_type, fuel_type, 0);
  counters.signature_tbaa = builder.createTBAAStructTagNode(signature_type, signature_type, 0);
  return counters;
}

bool complete(const Counters& counters) {
  return counters.fuel != nullptr && counters.signature != nullptr && counters.curr != nullptr &&
         counters.max != nullptr && counters.total != nullptr;
}

// Accesses of the pending counters are unordered atomics: plain loads and
// stores on every target, which GVN, DSE and LICM still forward, remove and
// promote, but which the SLP vectorizer leaves alone. Merged into one
// 16-byte access, the pair's halves would be read right after the runtime
// wrote them 8 bytes at a time, a store-forwarding stall at every exit.
LoadInst* loadCounter(IRBuilder<>& builder, Constant* address, MDNode* tbaa, const char* name) {
  LoadInst* load = builder.CreateAlignedLoad(builder.getInt64Ty(), address, Align(8), name);
  load->setAtomic(AtomicOrdering::Unordered);
  load->setMetadata(LLVMContext::MD_tbaa, tbaa);
  markMeteringAccess(*load);
  return load;
}

StoreInst* storeCounter(IRBuilder<>& builder, Value* value, Constant* address, MDNode* tbaa) {
  StoreInst* store = builder.CreateAlignedStore(value, address, Align(8));
  store->setAtomic(AtomicOrdering::Unordered);
  store->setMetadata(LLVMContext::MD_tbaa, tbaa);
  markMeteringAccess(*store);
  return store;
}

AtomicRMWInst* atomicUpdate(IRBuilder<>& builder, AtomicRMWInst::BinOp operation,
                            GlobalVariable* target, Value* value) {
  AtomicRMWInst* update = builder.CreateAtomicRMW(operation, target, value, MaybeAlign(8),
                                                  AtomicOrdering::Monotonic);
  markMeteringAccess(*update);
  return update;
}

// Raises the peak to `before` if that is greater (signed): a relaxed read
// first, and the atomic maximum (a compare-and-swap loop) only if the read
// value is lower. Peaks only grow, so a read value at least `before` means
// the peak already is; the common case then takes no locked operation.
void raisePeak(IRBuilder<>& builder, GlobalVariable* peak, Value* before) {
  LoadInst* seen = builder.CreateAlignedLoad(builder.getInt64Ty(), peak, Align(8), "zor.peak");
  seen->setAtomic(AtomicOrdering::Monotonic);
  markMeteringAccess(*seen);
  Value* higher = builder.CreateICmpSGT(before, seen, "zor.peak.higher");
  Instruction* raise =
      SplitBlockAndInsertIfThen(higher, &*builder.GetInsertPoint(), false);
  IRBuilder<> raising(raise);
  atomicUpdate(raising, AtomicRMWInst::Max, peak, before);
}

// The size an unsized operator delete[] releases: the word the plug-in's
// allocator keeps in front of the array, read when the pointer is not null
// (a delete of null releases nothing, and there is no header to read).
// Returns the value, 0 on the null path, at the builder's point.
Value* arraySizeFromHeader(IRBuilder<>& builder, Value* pointer) {
  Instruction* call = &*builder.GetInsertPoint();
  Value* present = builder.CreateIsNotNull(pointer, "zor.array.present");
  BasicBlock* before = call->getParent();
  Instruction* read = SplitBlockAndInsertIfThen(present, call, false);
  IRBuilder<> reading(read);
  Value* bytes = reading.CreatePointerCast(pointer, reading.getInt8PtrTy());
  Value* word = reading.CreateConstInBoundsGEP1_64(reading.getInt8Ty(), bytes, -kArraySizeHeader,
                                                   "zor.array.header");
  Value* typed = reading.CreatePointerCast(word, reading.getInt64Ty()->getPointerTo());
  LoadInst* size = reading.CreateAlignedLoad(reading.getInt64Ty(), typed, Align(8),
                                             "zor.array.size");
  markMeteringAccess(*size);
  builder.SetInsertPoint(call);
  PHINode* released = builder.CreatePHI(builder.getInt64Ty(), 2, "zor.array.released");
  released->addIncoming(builder.getInt64(0), before);
  released->addIncoming(size, read->getParent());
  return released;
}

// The memory-counter updates, immediately before the allocator call, in
// this order: allocate n: curr += n (keeping before), total += n,
// max = max(max, before); reallocate old -> new: d = new - old, curr += d
// (keeping before), total += max(d, 0), max = max(max, before); release n:
// curr -= n. All relaxed; the peak update is a signed atomic max, made
// only when a read of the peak shows it lower.
void addAccounting(const AllocatorCall& site, const Counters& counters) {
  IRBuilder<> builder(site.call);
  Type* i64 = builder.getInt64Ty();
  auto size_arg = [&](unsigned position) {
    return builder.CreateZExtOrTrunc(site.call->getArgOperand(position), i64);
  };
  ++NumAllocationsAccounted;
  switch (site.kind) {
    case AllocatorKind::kAllocate: {
      Value* size = size_arg(0);
      Value* before = atomicUpdate(builder, AtomicRMWInst::Add, counters.curr, size);
      atomicUpdate(builder, AtomicRMWInst::Add, counters.total, size);
      raisePeak(builder, counters.max, before);
      break;
    }
    case AllocatorKind::kReallocate: {
      Value* change = builder.CreateSub(size_arg(3), size_arg(1), "zor.realloc.change");
      Value* before = atomicUpdate(builder, AtomicRMWInst::Add, counters.curr, change);
      Value* growth = builder.CreateSelect(
          builder.CreateICmpSGT(change, builder.getInt64(0)), change, builder.getInt64(0),
          "zor.realloc.growth");
      atomicUpdate(builder, AtomicRMWInst::Add, counters.total, growth);
      raisePeak(builder, counters.max, before);
      break;
    }
    case AllocatorKind::kRelease:
      atomicUpdate(builder, AtomicRMWInst::Sub, counters.curr, size_arg(1));
      break;
    case AllocatorKind::kArrayRelease:
      atomicUpdate(builder, AtomicRMWInst::Sub, counters.curr,
                   arraySizeFromHeader(builder, site.call->getArgOperand(0)));
      break;
    case AllocatorKind::kUnsizedRelease:
      atomicUpdate(builder, AtomicRMWInst::Sub, counters.curr,
                   builder.CreateZExtOrTrunc(site.known_size, i64));
      break;
    case AllocatorKind::kNone:
      break;
  }
}

// Whether a definition is one the author did not write in this unit: an
// inline function or template instance (most often from a library's
// header), which any unit using it may emit.
bool isLibraryInstance(const Function& function) {
  return function.hasLinkOnceLinkage() || function.hasAvailableExternallyLinkage();
}

// The call in the author's own code through which `function` (an inline or
// template instance) is reached: the nearest call site, following callers
// in this module, in a function that is not itself such an instance; null
// if none is found.
const CallBase* authorCallSite(const Function& function) {
  std::vector<const Function*> queue{&function};
  SmallPtrSet<const Function*, 16> seen{&function};
  for (size_t next = 0; next < queue.size() && next < 256; ++next) {
    for (const User* user : queue[next]->users()) {
      const auto* call = dyn_cast<CallBase>(user);
      if (call == nullptr || directCallee(*call) != queue[next]) continue;
      const Function* caller = call->getFunction();
      if (!isLibraryInstance(*caller)) return call;
      if (seen.insert(caller).second) queue.push_back(caller);
    }
  }
  return nullptr;
}

// An unsized scalar delete cannot be accounted: the error names the
// operator and says what to do, at the call; when the call is inside an
// inline function or template instance, the error is given at the author's
// call that reaches it, naming the instance.
void reportUnsizedRelease(const Function& function, const CallBase& call, StringRef callee) {
  std::string message =
      "zor-metering: the deallocation size is unknown at this call of '" + demangle(callee.str()) +
      "', so the memory counters cannot account it; build metered code with "
      "-fsized-deallocation and release through a sized operator delete (a delete expression "
      "of a complete type, or std::allocator)";
  const Function* at_function = &function;
  DebugLoc at = call.getDebugLoc();
  if (isLibraryInstance(function)) {
    message += " [in '" + demangle(function.getName().str()) + "'";
    if (const CallBase* author = authorCallSite(function)) {
      message += ", which this call of the author's code reaches";
      at_function = author->getFunction();
      at = author->getDebugLoc();
    }
    message += "]";
  }
  ++NumUnsizedReleasesRefused;
  function.getContext().diagnose(DiagnosticInfoUnsupported(*at_function, message, at));
}

void reportUnexpectedSignature(const Function& function, const CallBase& call, StringRef callee) {
  const std::string message = "zor-metering: allocator call of '" + callee.str() +
                              "' has an unexpected signature and is not accounted";
  function.getContext().diagnose(
      DiagnosticInfoUnsupported(function, message, call.getDebugLoc(), DS_Warning));
}

// The size of the allocation that a release's pointer comes straight from
// (the result of an allocate call in the same function, through casts
// only), or null. A nothrow new whose constructor throws is released this
// way, through the unsized nothrow delete.
// Unoptimised code (and code with several cleanups) may keep the pointer
// in a local slot: a load of a slot that is only ever stored that one
// allocation's result counts as the result itself.
const CallBase* allocationThroughSlot(const Value* pointer) {
  const auto* load = dyn_cast<LoadInst>(pointer);
  if (load == nullptr) return dyn_cast<CallBase>(pointer);
  const auto* slot = dyn_cast<AllocaInst>(load->getPointerOperand()->stripPointerCasts());
  if (slot == nullptr) return nullptr;
  const CallBase* stored = nullptr;
  for (const User* user : slot->users()) {
    if (isa<LoadInst>(user)) continue;
    const auto* store = dyn_cast<StoreInst>(user);
    if (store == nullptr || store->getPointerOperand() != slot) return nullptr;
    const auto* value = dyn_cast<CallBase>(store->getValueOperand()->stripPointerCasts());
    if (value == nullptr || (stored != nullptr && stored != value)) return nullptr;
    stored = value;
  }
  return stored;
}

Value* sizeOfAllocationReleased(const CallBase& release) {
  if (release.arg_size() < 1) return nullptr;
  const CallBase* allocation =
      allocationThroughSlot(release.getArgOperand(0)->stripPointerCasts());
  if (allocation == nullptr) return nullptr;
  const Function* callee = directCallee(*allocation);
  if (callee == nullptr || allocatorKind(callee->getName()) != AllocatorKind::kAllocate ||
      !hasIntegerArgs(*allocation, {0})) {
    return nullptr;
  }
  // Through a slot, the allocation need not dominate the release: only a
  // constant size (the usual sizeof) is known there.
  Value* size = allocation->getArgOperand(0);
  if (allocation != release.getArgOperand(0)->stripPointerCasts() && !isa<ConstantInt>(size)) {
    return nullptr;
  }
  return size;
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
    Value* known_size = nullptr;
    bool well_formed = true;
    switch (kind) {
      case AllocatorKind::kNone:
        continue;
      case AllocatorKind::kUnsizedRelease:
        known_size = sizeOfAllocationReleased(*call);
        if (known_size == nullptr) {
          reportUnsizedRelease(function, *call, callee->getName());
          continue;
        }
        ++NumReleasesSizedByAllocation;
        break;
      case AllocatorKind::kArrayRelease:
        well_formed = call->arg_size() >= 1 && call->getArgOperand(0)->getType()->isPointerTy();
        if (well_formed) ++NumArrayHeaderReleases;
        break;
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
    sites.push_back({call, kind, known_size});
  }
  return sites;
}

// ---------------------------------------------------------------------------
// Arms of branches

bool usesPendingCounter(const Instruction& instruction) {
  for (const Value* operand : instruction.operands()) {
    const auto* variable = dyn_cast<GlobalVariable>(operand->stripPointerCasts());
    if (variable == nullptr) continue;
    const StringRef name = variable->getName();
    if (name == kFuelUsed || name == kSignaturePending || name == kPendingPair) return true;
  }
  return false;
}

// Whether no charge may move across `instruction`: a point where other
// code may commit or read the pending counters, or the module's own access
// of them.
bool holdsCharges(const Instruction& instruction) {
  return observesPendingCounters(instruction) || usesPendingCounter(instruction);
}

bool isLoopHeader(BasicBlock& block, const DominatorTree& dominators) {
  for (BasicBlock* predecessor : predecessors(&block)) {
    if (dominators.dominates(&block, predecessor)) return true;
  }
  return false;
}

// The join of an arm, or null: an arm is a short block (at most kShortArm
// instructions of work, each one SimplifyCFG may hoist) whose one
// predecessor ends in a conditional branch or a switch, across which
// charges may move (it calls nothing that could commit) and which ends in
// a jump to another block, its join. No commit can happen between the
// arm's entry and the join's, so the arm's charge can be added at the join,
// chosen by the arm that ran. Only where the branch can then become a
// select does this pay: longer arms keep their branches and are cheaper
// charged in place, and so are joins of more phis than SimplifyCFG folds.
// Loop headers are not joins: their charges stay constants, which the loop
// signature fold relies on.
BasicBlock* armJoin(BasicBlock& block, const DominatorTree& dominators) {
  const auto* jump = dyn_cast<BranchInst>(block.getTerminator());
  if (jump == nullptr || jump->isConditional()) return nullptr;
  BasicBlock* join = jump->getSuccessor(0);
  const BasicBlock* head = block.getSinglePredecessor();
  if (join == &block || head == nullptr) return nullptr;
  const Instruction* fork = head->getTerminator();
  const auto* branch = dyn_cast<BranchInst>(fork);
  if (!isa<SwitchInst>(fork) && (branch == nullptr || !branch->isConditional())) return nullptr;
  if (block.getFirstInsertionPt() == block.end() || join->getFirstInsertionPt() == join->end()) {
    return nullptr;
  }
  unsigned work = 0;
  for (const Instruction& instruction : block) {
    if (holdsCharges(instruction)) return nullptr;
    if (instruction.isTerminator() || isFreeInstruction(instruction)) continue;
    if (!isSafeToSpeculativelyExecute(&instruction) || ++work > kShortArm) return nullptr;
  }
  unsigned phis = 0;
  for (const PHINode& phi : join->phis()) {
    (void)phi;
    if (++phis > kMaxJoinPhis) return nullptr;
  }
  if (isLoopHeader(*join, dominators)) return nullptr;
  return join;
}

// ---------------------------------------------------------------------------
// Instrumentation

// What the count does to one block, decided before anything is changed.
struct BlockPlan {
  BasicBlock* block;
  Instruction* entry = nullptr;  // where its charge is added; null: no room (dispatch block)
  int64_t charge;
  uint64_t signature;
  BasicBlock* join = nullptr;  // an arm: charged at this join instead
};

struct FunctionPlan {
  Function* function;
  std::vector<BlockPlan> blocks;
  std::vector<AllocatorCall> allocator_calls;
  unsigned size = 0;  // instructions of work, as counted
};

// An arm is charged at its join only if every way out of its branch leads
// to that join directly or through an arm: then the branch can go. Where
// another way out remains (through a block that calls, say), the branch
// stays whatever the charges, and the choice of charge would only be kept
// alive across that way.
void keepArmsThatLeaveNoBranch(FunctionPlan& plan) {
  DenseMap<const BasicBlock*, const BasicBlock*> join_of;
  for (const BlockPlan& b : plan.blocks) {
    if (b.join != nullptr) join_of[b.block] = b.join;
  }
  for (BlockPlan& b : plan.blocks) {
    if (b.join == nullptr) continue;
    for (const BasicBlock* way : successors(b.block->getSinglePredecessor())) {
      auto arm = join_of.find(way);
      if (way != b.join && (arm == join_of.end() || arm->second != b.join)) b.join = nullptr;
    }
  }
}

FunctionPlan planFunction(Function& function) {
  FunctionPlan plan{&function, {}, collectAllocatorCalls(function)};
  const std::string name = function.getName().str();
  DominatorTree dominators(function);
  unsigned index = 0;
  for (BasicBlock& block : function) {
    BlockPlan& b = plan.blocks.emplace_back();
    b.block = &block;
    b.charge = blockCharge(block);
    for (const Instruction& instruction : block) plan.size += !isFreeInstruction(instruction);
    b.signature = blockSignature(name, index++);
    auto insertion_point = block.getFirstInsertionPt();
    if (insertion_point != block.end()) b.entry = &*insertion_point;
    if (select_charges && b.entry != nullptr) b.join = armJoin(block, dominators);
  }
  keepArmsThatLeaveNoBranch(plan);
  return plan;
}

// A block's charge and constant as added to the counters, and where.
struct EntryCharge {
  Value* charge;
  Value* signature;
  Instruction* at;
};

// The charge and constant a block adds at its entry: its own, or, at a
// join, its own plus that of the arm it was entered from. Where every way
// in comes from one conditional branch (a triangle or a diamond), the
// branch's condition chooses, with a select, and the whole update is made
// before the branch (only call-free arms lie between it and the join,
// which both its ways reach): that adds no phi to the join (SimplifyCFG
// if-converts only joins of at most three phis), and InstCombine would
// turn a select in the join back into phis. Otherwise (a switch, a join
// also entered from elsewhere) a phi of the constants chooses by the edge
// taken.
EntryCharge entryCharge(const BlockPlan& b, const DenseMap<BasicBlock*, const BlockPlan*>& arms) {
  LLVMContext& context = b.block->getContext();
  Type* i64 = Type::getInt64Ty(context);
  auto arm_into = [&](BasicBlock* from) -> const BlockPlan* {
    auto arm = arms.find(from);
    return arm != arms.end() && arm->second->join == b.block ? arm->second : nullptr;
  };
  // Charge and constant of the block entered from `from`.
  auto via = [&](BasicBlock* from) {
    std::pair<int64_t, uint64_t> entry{b.charge, b.signature};
    if (const BlockPlan* arm = arm_into(from)) {
      entry.first += arm->charge;
      entry.second ^= arm->signature;
    }
    return entry;
  };
  const BlockPlan* first_arm = nullptr;
  for (BasicBlock* predecessor : predecessors(b.block)) {
    if (first_arm == nullptr) first_arm = arm_into(predecessor);
  }
  if (first_arm == nullptr) {
    return {ConstantInt::get(i64, b.charge), ConstantInt::get(i64, b.signature), b.entry};
  }

  BasicBlock* fork = first_arm->block->getSinglePredecessor();
  auto* branch = dyn_cast<BranchInst>(fork->getTerminator());
  bool by_condition = branch != nullptr && branch->isConditional();
  for (BasicBlock* predecessor : predecessors(b.block)) {
    by_condition &= predecessor == fork || predecessor->getSinglePredecessor() == fork;
  }
  if (by_condition) {
    const auto taken = via(branch->getSuccessor(0));
    const auto not_taken = via(branch->getSuccessor(1));
    IRBuilder<> builder(branch);
    Value* condition = branch->getCondition();
    ++NumSelectCharges;
    return {builder.CreateSelect(condition, builder.getInt64(taken.first),
                                 builder.getInt64(not_taken.first), "zor.fuel.join"),
            builder.CreateSelect(condition, builder.getInt64(taken.second),
                                 builder.getInt64(not_taken.second), "zor.sig.join"),
            branch};
  }

  ++NumPhiCharges;
  const unsigned edges = static_cast<unsigned>(pred_size(b.block));
  PHINode* fuel = PHINode::Create(i64, edges, "zor.fuel.join", &b.block->front());
  PHINode* signature = PHINode::Create(i64, edges, "zor.sig.join", &b.block->front());
  for (BasicBlock* predecessor : predecessors(b.block)) {
    const auto entry = via(predecessor);
    fuel->addIncoming(ConstantInt::get(i64, entry.first), predecessor);
    signature->addIncoming(ConstantInt::get(i64, entry.second), predecessor);
  }
  return {fuel, signature, b.entry};
}

bool isZero(const Value* value) {
  const auto* constant = dyn_cast<ConstantInt>(value);
  return constant != nullptr && constant->isZero();
}

// Adds a block's charge to the thread's counters directly.
void addToCounters(IRBuilder<>& builder, Value* charge, Value* signature,
                   const Counters& counters) {
  Value* fuel = loadCounter(builder, counters.fuel, counters.fuel_tbaa, "zor.fuel");
  storeCounter(builder, builder.CreateAdd(fuel, charge), counters.fuel, counters.fuel_tbaa);
  if (isZero(signature)) return;
  Value* pending =
      loadCounter(builder, counters.signature, counters.signature_tbaa, "zor.sig");
  storeCounter(builder, builder.CreateXor(pending, signature), counters.signature,
               counters.signature_tbaa);
}

void instrumentFunction(const FunctionPlan& plan, const Counters& counters) {
  DenseMap<BasicBlock*, const BlockPlan*> arms;
  for (const BlockPlan& b : plan.blocks) {
    if (b.join != nullptr) arms[b.block] = &b;
  }
  for (const BlockPlan& b : plan.blocks) {
    if (b.join != nullptr) ++NumArmsJoined;
    if (b.entry == nullptr || b.join != nullptr) continue;
    ++NumBlocksCharged;
    const EntryCharge entry = entryCharge(b, arms);
    IRBuilder<> builder(entry.at);
    addToCounters(builder, entry.charge, entry.signature, counters);
  }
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
    if (isa<Function>(value)) ++NumCopiesRenamed;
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

Function* runtimeFunction(Module& module, const char* name, FunctionType* type) {
  FunctionCallee callee = module.getOrInsertFunction(name, type);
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

// Branch weight of the expected side of an inline commit's tests.
constexpr uint32_t kLikely = 2000;

// What an inline commit needs besides the pending counters.
struct CommitSymbols {
  Function* commit = nullptr;
  Function* check_fuel = nullptr;
  GlobalVariable* fuel_remaining = nullptr;
  GlobalVariable* runtime_signature = nullptr;
};

// Whether two pointers are the same global plus the same constant offset
// (the optimiser rewrites the counters' address expressions freely).
bool sameAddress(const Value* a, const Value* b, const DataLayout& layout) {
  int64_t offset_a = 0, offset_b = 0;
  const Value* base_a = GetPointerBaseWithConstantOffset(a, offset_a, layout);
  const Value* base_b = GetPointerBaseWithConstantOffset(b, offset_b, layout);
  return base_a == base_b && offset_a == offset_b;
}

// The pending counters an exit stores just before it commits (the exiting
// block's own charge, added to what was pending): the last stores of the
// two counters in the commit's block with no call after them. Returns them
// in `fuel` and `signature` (null if there is none).
void pendingStores(Instruction* point, const Counters& counters, const DataLayout& layout,
                   StoreInst*& fuel, StoreInst*& signature) {
  fuel = signature = nullptr;
  for (Instruction* at = point->getPrevNode(); at != nullptr; at = at->getPrevNode()) {
    if (isa<CallBase>(at) && observesPendingCounters(*at)) return;
    auto* store = dyn_cast<StoreInst>(at);
    if (store == nullptr || !store->isUnordered()) continue;
    const Value* address = store->getPointerOperand();
    if (fuel == nullptr && sameAddress(address, counters.fuel, layout)) fuel = store;
    if (signature == nullptr && sameAddress(address, counters.signature, layout)) signature = store;
    if (fuel != nullptr && signature != nullptr) return;
  }
}

// Whether something between `store` and `point` reads the counter stored.
bool readBefore(StoreInst* store, Instruction* point, const DataLayout& layout) {
  for (Instruction* at = store->getNextNode(); at != point; at = at->getNextNode()) {
    if (const auto* load = dyn_cast<LoadInst>(at)) {
      if (sameAddress(load->getPointerOperand(), store->getPointerOperand(), layout)) return true;
    }
  }
  return false;
}

// __commit_tls's algorithm in place, on pending values already in hand:
//   if (fuel >= 1) { budget -= fuel (relaxed); stop if below zero; fuel = 0 }
//   if (signature != 0) __runtime_signature ^= signature (relaxed)
//   signature = 0
// A stop is __check_fuel's: called with 0 once the subtraction has taken
// the budget below zero, it prints the signature (not yet folded) and exits.
void commitInline(Instruction* point, Value* fuel, Value* signature, const Counters& counters,
                  const CommitSymbols& symbols) {
  MDBuilder weights(point->getContext());
  IRBuilder<> builder(point);
  Value* positive = builder.CreateICmpSGT(fuel, builder.getInt64(0), "zor.commit.fuel");
  Instruction* charge = SplitBlockAndInsertIfThen(positive, point, false,
                                                  weights.createBranchWeights(kLikely, 1));
  builder.SetInsertPoint(charge);
  AtomicRMWInst* before = builder.CreateAtomicRMW(AtomicRMWInst::Sub, symbols.fuel_remaining,
                                                  fuel, MaybeAlign(8), AtomicOrdering::Monotonic);
  markMeteringAccess(*before);
  Value* exhausted =
      builder.CreateICmpSLT(builder.CreateSub(before, fuel), builder.getInt64(0), "zor.out");
  Instruction* stop = SplitBlockAndInsertIfThen(exhausted, charge, false,
                                                weights.createBranchWeights(1, kLikely));
  builder.SetInsertPoint(stop);
  builder.CreateCall(symbols.check_fuel, {builder.getInt64(0)})->setDoesNotThrow();

  builder.SetInsertPoint(point);
  storeCounter(builder, builder.CreateSelect(positive, builder.getInt64(0), fuel), counters.fuel,
               counters.fuel_tbaa);
  Value* nonzero = builder.CreateICmpNE(signature, builder.getInt64(0), "zor.commit.sig");
  Instruction* fold =
      SplitBlockAndInsertIfThen(nonzero, point, false, weights.createBranchWeights(kLikely, 1));
  builder.SetInsertPoint(fold);
  markMeteringAccess(*builder.CreateAtomicRMW(AtomicRMWInst::Xor, symbols.runtime_signature,
                                              signature, MaybeAlign(8),
                                              AtomicOrdering::Monotonic));
  builder.SetInsertPoint(point);
  storeCounter(builder, builder.getInt64(0), counters.signature, counters.signature_tbaa);
}

// An exit whose block charged nothing since its last call: usually a
// metered callee has committed everything, so test before calling.
void commitIfPending(Instruction* point, const Counters& counters, const CommitSymbols& symbols) {
  IRBuilder<> builder(point);
  Value* fuel = loadCounter(builder, counters.fuel, counters.fuel_tbaa, "zor.fuel");
  Value* signature =
      loadCounter(builder, counters.signature, counters.signature_tbaa, "zor.sig");
  Value* pending = builder.CreateOr(builder.CreateICmpSGT(fuel, builder.getInt64(0)),
                                    builder.CreateICmpNE(signature, builder.getInt64(0)),
                                    "zor.pending");
  Instruction* then = SplitBlockAndInsertIfThen(pending, point, false);
  builder.SetInsertPoint(then);
  builder.CreateCall(symbols.commit)->setDoesNotThrow();
}

// Where an inline commit pays: in functions that call nothing but
// themselves (leaves and self-recursive functions), which are short and run
// often, so that a call of __commit_tls is a large part of their cost.
// Elsewhere the call is smaller code, and cheap beside the calls the
// function makes anyway.
bool commitInlinePays(const Function& function) { return callsOnlyItself(function); }

void commitAt(Instruction* point, const Counters* counters, const CommitSymbols& symbols) {
  if (!isa<ReturnInst>(point)) ++NumTailCommits;
  if (counters == nullptr) {
    ++NumCommitCalls;
    IRBuilder<> builder(point);
    CallInst* call = builder.CreateCall(symbols.commit);
    call->setDebugLoc(point->getDebugLoc());
    call->setDoesNotThrow();
    return;
  }
  StoreInst* fuel_store = nullptr;
  StoreInst* signature_store = nullptr;
  const DataLayout& layout = point->getModule()->getDataLayout();
  pendingStores(point, *counters, layout, fuel_store, signature_store);
  if (fuel_store == nullptr && signature_store == nullptr) {
    ++NumCommitsIfPending;
    commitIfPending(point, *counters, symbols);
    return;
  }
  ++NumCommitsInlined;
  IRBuilder<> builder(point);
  Value* fuel = fuel_store != nullptr
                    ? fuel_store->getValueOperand()
                    : loadCounter(builder, counters->fuel, counters->fuel_tbaa, "zor.fuel");
  Value* signature = signature_store != nullptr ? signature_store->getValueOperand()
                                                : loadCounter(builder, counters->signature,
                                                              counters->signature_tbaa, "zor.sig");
  // The commit stores both counters again; what the exit stored is dead.
  for (StoreInst* store : {fuel_store, signature_store}) {
    if (store != nullptr && !readBefore(store, point, layout)) store->eraseFromParent();
  }
  commitInline(point, fuel, signature, *counters, symbols);
}

// The inliner weighs a function by its instructions, and metering adds some
// to every path, every call and every exit, so that metered functions look
// dearer than the same code unmetered and fewer of them are inlined; each
// that is not then pays a commit (two atomic operations) per call. An
// inline hint raises their threshold (225 to 325 at -O2), about what the
// metering takes. Functions the source keeps out of line stay so.
void hintInlining(Function& function) {
  if (function.hasFnAttribute(Attribute::NoInline) ||
      function.hasFnAttribute(Attribute::OptimizeNone) ||
      function.hasFnAttribute(Attribute::AlwaysInline)) {
    return;
  }
  function.addFnAttr(Attribute::InlineHint);
}

// Self-recursive functions of at most this many instructions (as counted,
// before the metering's own) with at most this many calls of themselves
// get one level of their recursion inlined, and those of at most
// kRecursionInlineTwiceSize two levels (the body then appears 1 + c + c*c
// times, for c calls).
constexpr unsigned kRecursionInlineSize = 48;
constexpr unsigned kRecursionInlineTwiceSize = 10;
constexpr unsigned kRecursionInlineCalls = 4;

bool hasLoop(Function& function) {
  DominatorTree dominators(function);
  for (BasicBlock& block : function) {
    if (isLoopHeader(block, dominators)) return true;
  }
  return false;
}

// The calls of `function` to itself, or none if one of them cannot be
// inlined or there are more than `limit`.
std::vector<CallBase*> selfCalls(Function& function, size_t limit) {
  std::vector<CallBase*> calls;
  for (Instruction& instruction : instructions(function)) {
    auto* call = dyn_cast<CallBase>(&instruction);
    if (call == nullptr || call->getCalledFunction() != &function) continue;
    if (isa<CallBrInst>(call) || call->isMustTailCall() || call->isNoInline() ||
        call->getFunctionType() != function.getFunctionType() || calls.size() == limit) {
      return {};
    }
    calls.push_back(call);
  }
  return calls;
}

// Every frame of a metered function ends in a commit: two atomic
// read-modify-write operations, which in a small recursive function (a
// naive fib, a tree walk) cost several times its own work. The inliner
// never inlines a function into itself, so here, once the function is
// counted, each call of itself is replaced by a copy of its counted body
// (whose calls of itself stay calls), once or twice over: the copies' exits
// become jumps, and one half (two thirds) of the frames, with their
// commits, are gone. Fuel and signature are unchanged: the copy carries
// the same charges and constants, and runs exactly when the call would
// have. Functions the source keeps out of line, those too large for the
// copy to pay, and those with a loop are left alone: a frame that runs a
// loop (a quicksort's partition) does work that the commit is small beside,
// and the copies would only grow the code.
void inlineOwnRecursion(Function& function, unsigned counted_size) {
  if (counted_size > kRecursionInlineSize || function.isVarArg() ||
      function.hasFnAttribute(Attribute::NoInline) ||
      function.hasFnAttribute(Attribute::OptimizeNone) ||
      function.hasFnAttribute(Attribute::ReturnsTwice) || hasLoop(function)) {
    return;
  }
  std::vector<CallBase*> calls = selfCalls(function, kRecursionInlineCalls);
  if (calls.empty()) return;
  // The counted body, whose calls of itself stay calls of the function.
  ValueToValueMapTy map;
  Function* copy = CloneFunction(&function, map);
  const unsigned levels = counted_size <= kRecursionInlineTwiceSize ? 2 : 1;
  for (unsigned level = 0; level < levels && !calls.empty(); ++level) {
    for (CallBase* call : calls) {
      call->setCalledFunction(copy);
      InlineFunctionInfo info;
      if (InlineFunction(*call, info).isSuccess()) {
        ++NumRecursionsInlined;
      } else {
        call->setCalledFunction(&function);
      }
    }
    calls = selfCalls(function, kRecursionInlineCalls * kRecursionInlineCalls);
  }
  copy->eraseFromParent();
}

}  // namespace

bool callsOnlyItself(const Function& function) {
  for (const Instruction& instruction : instructions(function)) {
    const auto* call = dyn_cast<CallBase>(&instruction);
    if (call == nullptr || isa<IntrinsicInst>(call)) continue;
    const Function* callee = call->getCalledFunction();
    // An inline commit's stop, which ends the run.
    if (callee != nullptr && callee->getName() == kCheckFuel) continue;
    if (callee != &function) return false;
  }
  return true;
}

void markMeteringAccess(Instruction& instruction) {
  LLVMContext& context = instruction.getContext();
  instruction.setMetadata(context.getMDKindID("nosanitize"), MDNode::get(context, {}));
}

bool intrinsicMayRunCode(const IntrinsicInst& intrinsic) {
  const StringRef name = intrinsic.getCalledFunction()->getName();
  return name.startswith("llvm.coro.") || name.startswith("llvm.experimental.gc.") ||
         name.startswith("llvm.experimental.patchpoint") ||
         name.startswith("llvm.experimental.stackmap") || name.startswith("llvm.eh.sjlj.");
}

bool observesPendingCounters(const Instruction& instruction) {
  if (isa<ReturnInst>(instruction) || isa<ResumeInst>(instruction) ||
      isa<CleanupReturnInst>(instruction)) {
    return true;
  }
  if (const auto* intrinsic = dyn_cast<IntrinsicInst>(&instruction)) {
    return intrinsicMayRunCode(*intrinsic);
  }
  return isa<CallBase>(instruction);
}

PreservedAnalyses MeteringCountPass::run(Module& module, ModuleAnalysisManager&) {
  std::vector<Function*> metered;
  for (Function& function : module) {
    if (shouldMeter(function)) metered.push_back(&function);
  }
  if (metered.empty()) return PreservedAnalyses::all();

  const Counters counters = declareCounters(module);
  if (!complete(counters)) {
    module.getContext().diagnose(DiagnosticInfoUnsupported(
        *metered.front(), "zor-metering: a metering counter is declared with another type"));
    return PreservedAnalyses::all();
  }

  // Collect first (charges from the code as written, arms, calls, allocator
  // sites), then mutate.
  std::vector<FunctionPlan> plans;
  plans.reserve(metered.size());
  for (Function* function : metered) plans.push_back(planFunction(*function));
  for (const FunctionPlan& plan : plans) {
    instrumentFunction(plan, counters);
    for (const AllocatorCall& site : plan.allocator_calls) addAccounting(site, counters);
    plan.function->addFnAttr(kMeteredAttribute);
    if (inline_hint) hintInlining(*plan.function);
  }
  // Once every function is counted (the copies must carry the charges).
  if (inline_recursion && inline_recursion_option) {
    for (const FunctionPlan& plan : plans) inlineOwnRecursion(*plan.function, plan.size);
  }
  giveMeteredCopiesDistinctNames(module, metered);
  return PreservedAnalyses::none();
}

PreservedAnalyses MeteringCommitPass::run(Module& module, ModuleAnalysisManager&) {
  struct Point {
    Instruction* at;
    bool inline_pays;
  };
  std::vector<Point> points;
  for (Function& function : module) {
    if (function.isDeclaration() || !function.hasFnAttribute(kMeteredAttribute)) continue;
    const bool inline_pays = commitInlinePays(function);
    for (BasicBlock& block : function) {
      if (auto* ret = dyn_cast<ReturnInst>(block.getTerminator())) {
        points.push_back({commitPoint(*ret), inline_pays});
      }
    }
  }
  if (points.empty()) return PreservedAnalyses::all();

  LLVMContext& context = module.getContext();
  Type* void_type = Type::getVoidTy(context);
  Type* i64 = Type::getInt64Ty(context);
  CommitSymbols symbols;
  symbols.commit = runtimeFunction(module, kCommit, FunctionType::get(void_type, false));
  if (symbols.commit == nullptr) {
    context.diagnose(DiagnosticInfoUnsupported(
        *points.front().at->getFunction(),
        "zor-metering: __commit_tls is declared with another type"));
    return PreservedAnalyses::all();
  }
  // Inline commits address the counters the count used: the pair, or the
  // two names (never both, as after merging modules of both kinds).
  Counters counters;
  const bool one_kind =
      module.getNamedValue(kPendingPair) == nullptr || !namesPendingCounter(module);
  if (inline_commits && one_kind) {
    counters = declareCounters(module);
    symbols.check_fuel =
        runtimeFunction(module, kCheckFuel, FunctionType::get(void_type, {i64}, false));
    symbols.fuel_remaining = global(module, kFuelRemaining);
    symbols.runtime_signature = global(module, kRuntimeSignature);
  }
  const bool can_inline = complete(counters) && symbols.check_fuel != nullptr &&
                          symbols.fuel_remaining != nullptr &&
                          symbols.runtime_signature != nullptr;
  for (const Point& point : points) {
    commitAt(point.at, can_inline && point.inline_pays ? &counters : nullptr, symbols);
  }
  return PreservedAnalyses::none();
}

}  // namespace zor::metering
