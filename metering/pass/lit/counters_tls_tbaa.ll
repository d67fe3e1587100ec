; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s
; RUN: %opt -passes="zor-metering-count,function(loop-mssa(licm))" -S %s | %FileCheck %s --check-prefix=LICM

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; A declaration already present (from the runtime's header) is given the
; initial-exec model too.
@__thread_local_fuel_used = external thread_local global i64

; The pending counters are hidden initial-exec thread-locals; the memory
; counters are ordinary exported globals.
; CHECK-DAG: @__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
; CHECK-DAG: @__thread_local_runtime_signature = external hidden thread_local(initialexec) global i64
; CHECK-DAG: @__curr_memory_usage = external global i64

; Each pending counter has its own scalar type under the module's existing
; TBAA root ("omnipotent char" as parent), distinct from every C++ type.
; CHECK-DAG: [[ROOT:![0-9]+]] = !{!"Simple C++ TBAA"}
; CHECK-DAG: [[CHAR:![0-9]+]] = !{!"omnipotent char", [[ROOT]], i64 0}
; CHECK-DAG: [[FUELT:![0-9]+]] = !{!"zor pending fuel", [[CHAR]], i64 0}
; CHECK-DAG: [[SIGT:![0-9]+]] = !{!"zor pending signature", [[CHAR]], i64 0}
; CHECK-DAG: !{[[FUELT]], [[FUELT]], i64 0}
; CHECK-DAG: !{[[SIGT]], [[SIGT]], i64 0}

; With those types, LICM keeps both counters in registers across a loop
; that stores floats and calls nothing: no counter access is left in it.
; LICM-LABEL: define void @loop(
; LICM:       body:
; LICM-NOT:     @__thread_local_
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
