; RUN: rm -rf %t && %split-file %s %t
; RUN: %opt -passes="zor-metering-promote,verify" -S %t/pair.ll | %FileCheck %s
; RUN: %opt -passes="zor-metering-promote,verify" -S %t/named.ll | %FileCheck %s --check-prefix=NAMED

;--- pair.ll
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

@__zor_pending_counters = external hidden thread_local(initialexec) global [2 x i64], align 16

declare void @f()
declare void @g()
declare void @h()
declare void @use(i64*)
declare i32 @__gxx_personality_v0(...)

; Between calls the counters live in registers: the function's own loads and
; stores of them are gone, except a store before each call of what changed
; since the last one and a load after each call of what the callee left (a
; store of plain bytes in between changes nothing). A call after a call with
; nothing charged between stores nothing; the signature, unchanged after the
; first call, is not stored again; the exit stores what the commit will take.
; CHECK-LABEL: define void @straight(
; CHECK-NEXT:    [[F:%.*]] = load atomic i64, i64* [[FUEL:.*@__zor_pending_counters, i64 0, i64 0\)]] unordered
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F]], 3
; CHECK-NEXT:    [[S:%.*]] = load atomic i64, i64* [[SIG:.*@__zor_pending_counters, i64 0, i64 1\)]] unordered
; CHECK-NEXT:    [[S1:%.*]] = xor i64 [[S]], 11
; CHECK-NEXT:    store atomic i64 [[F1]], i64* [[FUEL]] unordered
; CHECK-NEXT:    store atomic i64 [[S1]], i64* [[SIG]] unordered
; CHECK-NEXT:    call void @f()
; CHECK-NEXT:    store i8 0, i8* %bytes
; CHECK-NEXT:    [[F2:%.*]] = load atomic i64, i64* [[FUEL]] unordered
; CHECK-NEXT:    [[F3:%.*]] = add i64 [[F2]], 5
; CHECK-NEXT:    store atomic i64 [[F3]], i64* [[FUEL]] unordered
; CHECK-NEXT:    call void @g()
; CHECK-NEXT:    call void @h()
; CHECK-NEXT:    [[F4:%.*]] = load atomic i64, i64* [[FUEL]] unordered
; CHECK-NEXT:    [[F5:%.*]] = add i64 [[F4]], 7
; CHECK-NEXT:    store atomic i64 [[F5]], i64* [[FUEL]] unordered
; CHECK-NEXT:    ret void
define void @straight(i8* %bytes) "zor-metered" {
  %f0 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f1 = add i64 %f0, 3
  store atomic i64 %f1, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %s0 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1) unordered, align 8
  %s1 = xor i64 %s0, 11
  store atomic i64 %s1, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1) unordered, align 8
  call void @f()
  store i8 0, i8* %bytes
  %f2 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f3 = add i64 %f2, 5
  store atomic i64 %f3, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  call void @g()
  call void @h()
  %f4 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f5 = add i64 %f4, 7
  store atomic i64 %f5, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  ret void
}

; After an invoke the counters are loaded again on both ways out: where the
; call returned and at the landing pad (the unwound callee's charges are
; pending there); the resume stores them, for the frame that catches.
; CHECK-LABEL: define void @invoked(
; CHECK:         store atomic i64 {{%.*}}, i64* [[FUEL:.*@__zor_pending_counters, i64 0, i64 0\)]] unordered
; CHECK-NEXT:    invoke void @f()
; CHECK:       ok:
; CHECK-NEXT:    [[F:%.*]] = load atomic i64, i64* [[FUEL]] unordered
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F]], 1
; CHECK-NEXT:    store atomic i64 [[F1]], i64* [[FUEL]] unordered
; CHECK-NEXT:    ret void
; CHECK:       lpad:
; CHECK-NEXT:    landingpad
; CHECK-NEXT:      cleanup
; CHECK-NEXT:    [[L:%.*]] = load atomic i64, i64* [[FUEL]] unordered
; CHECK-NEXT:    [[L1:%.*]] = add i64 [[L]], 4
; CHECK-NEXT:    store atomic i64 [[L1]], i64* [[FUEL]] unordered
; CHECK-NEXT:    resume
define void @invoked() "zor-metered" personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  %f0 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f1 = add i64 %f0, 2
  store atomic i64 %f1, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  invoke void @f() to label %ok unwind label %lpad
ok:
  %f2 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f3 = add i64 %f2, 1
  store atomic i64 %f3, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  %f4 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f5 = add i64 %f4, 4
  store atomic i64 %f5, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  resume { i8*, i32 } %lp
}

; A function that passes the pair's address on is left alone.
; CHECK-LABEL: define void @escapes(
; CHECK-NEXT:    %f0 = load atomic i64
; CHECK-NEXT:    %f1 = add i64 %f0, 3
; CHECK-NEXT:    store atomic i64 %f1
define void @escapes() "zor-metered" {
  %f0 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f1 = add i64 %f0, 3
  store atomic i64 %f1, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  call void @use(i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0))
  ret void
}

; So is a function that is not metered.
; CHECK-LABEL: define void @unmetered(
; CHECK-NEXT:    %f0 = load atomic i64
; CHECK-NEXT:    %f1 = add i64 %f0, 3
; CHECK-NEXT:    store atomic i64 %f1
define void @unmetered() {
  %f0 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f1 = add i64 %f0, 3
  store atomic i64 %f1, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  call void @f()
  ret void
}

;--- named.ll
target triple = "x86_64-pc-linux-gnu"

@__zor_pending_counters = external hidden thread_local(initialexec) global [2 x i64], align 16
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64

declare void @f()

; In a module whose code names a pending counter, the same memory has a
; second name the promotion could not follow: nothing is promoted.
; NAMED-LABEL: define void @both_names(
; NAMED-NEXT:    %f0 = load atomic i64
; NAMED-NEXT:    %f1 = add i64 %f0, 3
; NAMED-NEXT:    store atomic i64 %f1
; NAMED-NEXT:    %seen = load i64, i64* @__thread_local_fuel_used
define void @both_names() "zor-metered" {
  %f0 = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %f1 = add i64 %f0, 3
  store atomic i64 %f1, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered, align 8
  %seen = load i64, i64* @__thread_local_fuel_used
  call void @f()
  ret void
}
