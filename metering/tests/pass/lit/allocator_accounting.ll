; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

%"struct.std::nothrow_t" = type { i8 }

declare i8* @host_alloc(i64, i64)
declare i8* @host_realloc(i8*, i64, i64, i64)
declare void @host_dealloc(i8*, i64, i64)
declare i8* @_Znwm(i64)
declare i8* @_ZnamSt11align_val_t(i64, i64)
declare i8* @_ZnwmRKSt9nothrow_t(i64, %"struct.std::nothrow_t"*)
declare void @_ZdlPvm(i8*, i64)
declare void @_ZdaPvmSt11align_val_t(i8*, i64, i64)
declare void @_ZdaPv(i8*)
declare void @_ZdaPvSt11align_val_tRKSt9nothrow_t(i8*, i64, %"struct.std::nothrow_t"*)
declare void @_ZdlPvRKSt9nothrow_t(i8*, %"struct.std::nothrow_t"*)
declare i32 @__gxx_personality_v0(...)

; Allocate n: current += n keeping the value before, total += n, peak raised
; to before (signed), all relaxed, immediately before the allocator call.
; The peak is read first, and the atomic maximum made only when it is lower.
; CHECK-LABEL: define i8* @allocate(
; CHECK:         [[BEFORE:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 %n monotonic
; CHECK-NEXT:    [[PEAK:%.*]] = load atomic i64, i64* @__max_memory_usage monotonic
; CHECK-NEXT:    [[HIGHER:%.*]] = icmp sgt i64 [[BEFORE]], [[PEAK]]
; CHECK-NEXT:    br i1 [[HIGHER]], label %[[RAISE:[0-9]+]], label %[[CALL:[0-9]+]]
; CHECK:       [[RAISE]]:
; CHECK-NEXT:    atomicrmw max i64* @__max_memory_usage, i64 [[BEFORE]] monotonic
; CHECK-NEXT:    br label %[[CALL]]
; CHECK:       [[CALL]]:
; CHECK-NEXT:    %p = call i8* @host_alloc(i64 %n, i64 16)
define i8* @allocate(i64 %n) {
  %p = call i8* @host_alloc(i64 %n, i64 16)
  ret i8* %p
}

; Reallocate old -> new: d = new - old; current += d keeping before;
; total += (d > 0 ? d : 0); peak raised to before; then the call.
; CHECK-LABEL: define i8* @reallocate(
; CHECK:         [[D:%.*]] = sub i64 %new, %old
; CHECK-NEXT:    [[BEFORE:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 [[D]] monotonic
; CHECK-NEXT:    [[POS:%.*]] = icmp sgt i64 [[D]], 0
; CHECK-NEXT:    [[GROWTH:%.*]] = select i1 [[POS]], i64 [[D]], i64 0
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 [[GROWTH]] monotonic
; CHECK-NEXT:    [[PEAK:%.*]] = load atomic i64, i64* @__max_memory_usage monotonic
; CHECK-NEXT:    [[HIGHER:%.*]] = icmp sgt i64 [[BEFORE]], [[PEAK]]
; CHECK-NEXT:    br i1 [[HIGHER]], label %[[RAISE:[0-9]+]], label %[[CALL:[0-9]+]]
; CHECK:       [[RAISE]]:
; CHECK-NEXT:    atomicrmw max i64* @__max_memory_usage, i64 [[BEFORE]] monotonic
; CHECK:       [[CALL]]:
; CHECK-NEXT:    %q = call i8* @host_realloc(i8* %p, i64 %old, i64 8, i64 %new)
define i8* @reallocate(i8* %p, i64 %old, i64 %new) {
  %q = call i8* @host_realloc(i8* %p, i64 %old, i64 8, i64 %new)
  ret i8* %q
}

; Release n: current -= n, nothing else, then the call.
; CHECK-LABEL: define void @release(
; CHECK:         atomicrmw sub i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    call void @host_dealloc(i8* %p, i64 %n, i64 8)
; CHECK-NOT:     atomicrmw
; CHECK:         ret void
define void @release(i8* %p, i64 %n) {
  call void @host_dealloc(i8* %p, i64 %n, i64 8)
  ret void
}

; The standard operators: the size is the first argument of every operator
; new (plain, aligned, nothrow; invoked too) and the second of every sized
; operator delete.
; CHECK-LABEL: define void @operators(
; CHECK:         [[B1:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 24 monotonic
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 24 monotonic
; CHECK:         atomicrmw max i64* @__max_memory_usage, i64 [[B1]] monotonic
; CHECK:         %a = invoke i8* @_Znwm(i64 24)
; CHECK:         [[B2:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 %n monotonic
; CHECK:         atomicrmw max i64* @__max_memory_usage, i64 [[B2]] monotonic
; CHECK:         %b = call i8* @_ZnamSt11align_val_t(i64 %n, i64 64)
; CHECK-NEXT:    [[B3:%.*]] = atomicrmw add i64* @__curr_memory_usage, i64 8 monotonic
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, i64 8 monotonic
; CHECK:         atomicrmw max i64* @__max_memory_usage, i64 [[B3]] monotonic
; CHECK:         %c = call i8* @_ZnwmRKSt9nothrow_t(i64 8,
; CHECK-NEXT:    atomicrmw sub i64* @__curr_memory_usage, i64 24 monotonic
; CHECK-NEXT:    call void @_ZdlPvm(i8* %a, i64 24)
; CHECK-NEXT:    atomicrmw sub i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    call void @_ZdaPvmSt11align_val_t(i8* %b, i64 %n, i64 64)
define void @operators(i64 %n, %"struct.std::nothrow_t"* %nt) personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  %a = invoke i8* @_Znwm(i64 24) to label %ok unwind label %lpad
ok:
  %b = call i8* @_ZnamSt11align_val_t(i64 %n, i64 64)
  %c = call i8* @_ZnwmRKSt9nothrow_t(i64 8, %"struct.std::nothrow_t"* %nt)
  call void @_ZdlPvm(i8* %a, i64 24)
  call void @_ZdaPvmSt11align_val_t(i8* %b, i64 %n, i64 64)
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; The accounting instructions are not part of the block's charge: the
; charge is the same as without them (call, ret = 2).
; CHECK-LABEL: define i8* @charge_unchanged(
; CHECK-NEXT:    load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 0)
; CHECK-NEXT:    add i64 {{%.*}}, 2
define i8* @charge_unchanged(i64 %n) {
  %p = call i8* @host_alloc(i64 %n, i64 16)
  ret i8* %p
}

; An unsized operator delete[] (of an array without element destructors)
; releases what the array's header says: the 64-bit word 8 bytes before
; the pointer, where the plug-in's operator new[] keeps the size asked for.
; A null pointer releases nothing and has no header to read.
; CHECK-LABEL: define void @array_release(
; CHECK:         [[PRESENT:%.*]] = icmp ne i8* %p, null
; CHECK-NEXT:    br i1 [[PRESENT]], label %[[READ:[0-9]+]], label %[[CALL:[0-9]+]]
; CHECK:       [[READ]]:
; CHECK-NEXT:    [[WORD:%.*]] = getelementptr inbounds i8, i8* %p, i64 -8
; CHECK-NEXT:    [[TYPED:%.*]] = bitcast i8* [[WORD]] to i64*
; CHECK-NEXT:    [[SIZE:%.*]] = load i64, i64* [[TYPED]], align 8
; CHECK-NEXT:    br label %[[CALL]]
; CHECK:       [[CALL]]:
; CHECK-NEXT:    [[RELEASED:%.*]] = phi i64 [ 0, %{{.*}} ], [ [[SIZE]], %[[READ]] ]
; CHECK-NEXT:    atomicrmw sub i64* @__curr_memory_usage, i64 [[RELEASED]] monotonic
; CHECK-NEXT:    call void @_ZdaPv(i8* %p)
; CHECK:         icmp ne i8* %q, null
; CHECK:         getelementptr inbounds i8, i8* %q, i64 -8
; CHECK:         atomicrmw sub i64* @__curr_memory_usage
; CHECK-NEXT:    call void @_ZdaPvSt11align_val_tRKSt9nothrow_t(i8* %q, i64 64,
define void @array_release(i8* %p, i8* %q, %"struct.std::nothrow_t"* %nt) {
  call void @_ZdaPv(i8* %p)
  call void @_ZdaPvSt11align_val_tRKSt9nothrow_t(i8* %q, i64 64, %"struct.std::nothrow_t"* %nt)
  ret void
}

; An unsized scalar delete of what a new of the same function returned (a
; nothrow new undone when its constructor throws) releases that new's size.
; CHECK-LABEL: define void @undo_nothrow_new(
; CHECK:         %p = call i8* @_ZnwmRKSt9nothrow_t(i64 %n,
; CHECK:         atomicrmw sub i64* @__curr_memory_usage, i64 %n monotonic
; CHECK-NEXT:    call void @_ZdlPvRKSt9nothrow_t(i8* %p,
define void @undo_nothrow_new(i64 %n, %"struct.std::nothrow_t"* %nt) {
  %p = call i8* @_ZnwmRKSt9nothrow_t(i64 %n, %"struct.std::nothrow_t"* %nt)
  call void @_ZdlPvRKSt9nothrow_t(i8* %p, %"struct.std::nothrow_t"* %nt)
  ret void
}
