; RUN: %opt -passes="zor-metering-commit,verify" -S %s | %FileCheck %s

target triple = "x86_64-pc-linux-gnu"

; Only functions marked metered commit: functions of unmetered modules
; merged into one (LTO) and the runtime's own routines are left alone.
; CHECK-LABEL: define void @metered(
; CHECK:         call void @__commit_tls()
; CHECK:         ret void
define void @metered() "zor-metered" {
  ret void
}

; CHECK-LABEL: define void @unmetered(
; CHECK-NEXT:    ret void
define void @unmetered() {
  ret void
}
