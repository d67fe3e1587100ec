; Commits by call here; the inline form is tested in inline_commit.ll.
; RUN: %opt -load=%pass -zor-metering-inline-commits=false -passes="zor-metering-count,zor-metering-count,zor-metering-commit,verify" -S %s | %FileCheck %s

target triple = "x86_64-pc-linux-gnu"

; The metering routines themselves are never metered.
; CHECK-LABEL: define void @__commit_tls(
; CHECK-NEXT:    ret void
define void @__commit_tls() {
  ret void
}

; CHECK-LABEL: define void @__check_fuel(
; CHECK-NEXT:    ret void
define void @__check_fuel(i64 %amount) {
  ret void
}

; A second count over the same module charges nothing twice.
; CHECK-LABEL: define void @once(
; CHECK-NEXT:    load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 0)
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1)
; CHECK-NEXT:    xor i64
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret void
define void @once() {
  ret void
}
