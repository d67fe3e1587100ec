; RUN: rm -rf %t && %split-file %s %t
; RUN: %opt -passes="zor-metering-count,verify" -S %t/pair.ll | %FileCheck %s --check-prefix=PAIR
; RUN: %opt -passes="zor-metering-count,verify" -S %t/named.ll | %FileCheck %s --check-prefix=NAMED
; RUN: %opt -passes="zor-metering-count,function(loop-mssa(licm))" -S %t/pair.ll | %FileCheck %s --check-prefix=LICM

;--- pair.ll
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; Metered code reaches both pending counters through the runtime's pair, a
; hidden initial-exec thread-local of two words: one thread-local offset for
; both. The memory counters are ordinary exported globals.
; PAIR-DAG: @__zor_pending_counters = external hidden thread_local(initialexec) global [2 x i64], align 16
; PAIR-DAG: @__curr_memory_usage = external global i64
; PAIR-NOT: @__thread_local_fuel_used

; Each pending counter has its own scalar type under the module's existing
; TBAA root ("omnipotent char" as parent), distinct from every C++ type.
; PAIR-DAG: [[ROOT:![0-9]+]] = !{!"Simple C++ TBAA"}
; PAIR-DAG: [[CHAR:![0-9]+]] = !{!"omnipotent char", [[ROOT]], i64 0}
; PAIR-DAG: [[FUELT:![0-9]+]] = !{!"zor pending fuel", [[CHAR]], i64 0}
; PAIR-DAG: [[SIGT:![0-9]+]] = !{!"zor pending signature", [[CHAR]], i64 0}
; PAIR-DAG: !{[[FUELT]], [[FUELT]], i64 0}
; PAIR-DAG: !{[[SIGT]], [[SIGT]], i64 0}

; With those types, LICM keeps both counters in registers across a loop
; that stores floats and calls nothing: no counter access is left in it.
; LICM-LABEL: define void @loop(
; LICM:       body:
; LICM-NOT:     @__zor_pending_counters
; LICM:         br i1
define void @loop(float* %out, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  %slot = getelementptr float, float* %out, i64 %i
  store float 1.0, float* %slot, !tbaa !1
  %next = add i64 %i, 1
  %done = icmp eq i64 %next, %n
  br i1 %done, label %exit, label %body
exit:
  ret void
}

!1 = !{!2, !2, i64 0}
!2 = !{!"float", !3, i64 0}
!3 = !{!"omnipotent char", !4, i64 0}
!4 = !{!"Simple C++ TBAA"}

;--- named.ll
target triple = "x86_64-pc-linux-gnu"

; A module whose own code names a pending counter (as the runtime's header
; declares it) is metered through the two named counters, so that its own
; accesses and the metering's are seen to be the same memory; both get the
; initial-exec model, the one already declared too.
; NAMED-DAG: @__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
; NAMED-DAG: @__thread_local_runtime_signature = external hidden thread_local(initialexec) global i64
; NAMED-NOT: @__zor_pending_counters
; NAMED-LABEL: define i64 @reads_pending(
; NAMED:         store atomic i64 {{%.*}}, i64* @__thread_local_fuel_used unordered
; NAMED:         %seen = load i64, i64* @__thread_local_fuel_used
@__thread_local_fuel_used = external thread_local global i64

define i64 @reads_pending() {
  %seen = load i64, i64* @__thread_local_fuel_used
  ret i64 %seen
}
