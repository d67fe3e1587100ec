; RUN: %opt -passes="zor-metering-count,zor-metering-promote,zor-metering-commit,verify" -S %s | %FileCheck %s

; Every load, store and atomic operation the metering adds carries
; !nosanitize, so that a sanitizer build of metered code leaves the meters'
; own accesses alone: the pending counters (also as kept in registers
; across a function), the memory counters and the peak, an array's size
; header, the budget and the signature of an inline commit. The program's
; own accesses keep none.

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare i8* @_Znwm(i64)
declare void @_ZdaPv(i8*)
declare void @other()

; CHECK-LABEL: define i64 @leaf(
; CHECK:         load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 0){{.*}}, !nosanitize ![[EMPTY:[0-9]+]]
; CHECK:         load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1){{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         %v = load i64, i64* %p, align 8{{$}}
; CHECK:         atomicrmw sub i64* @__fuel_remaining, {{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         store atomic i64 {{.*}}@__zor_pending_counters, i64 0, i64 0){{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         atomicrmw xor i64* @__runtime_signature, {{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         store atomic i64 0, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1){{.*}}, !nosanitize ![[EMPTY]]
define i64 @leaf(i64* %p) {
  %v = load i64, i64* %p, align 8
  ret i64 %v
}

; CHECK-LABEL: define void @allocates(
; CHECK:         atomicrmw add i64* @__curr_memory_usage, {{.*}}, !nosanitize ![[EMPTY]]
; CHECK-NEXT:    atomicrmw add i64* @__total_memory_usage, {{.*}}, !nosanitize ![[EMPTY]]
; CHECK-NEXT:    load atomic i64, i64* @__max_memory_usage monotonic{{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         atomicrmw max i64* @__max_memory_usage, {{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         store atomic i64 {{.*}}@__zor_pending_counters{{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         call i8* @_Znwm(i64 %n)
; CHECK:         load i64, i64* {{.*}}, align 8, !nosanitize ![[EMPTY]]
; CHECK:         atomicrmw sub i64* @__curr_memory_usage, {{.*}}, !nosanitize ![[EMPTY]]
; CHECK:         call void @_ZdaPv(i8* %q)
; CHECK:         store i8 1, i8* %a, align 1{{$}}
define void @allocates(i64 %n, i8* %q) {
  %a = call i8* @_Znwm(i64 %n)
  call void @_ZdaPv(i8* %q)
  store i8 1, i8* %a, align 1
  call void @other()
  ret void
}

; CHECK: ![[EMPTY]] = !{}
