; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s
; RUN: %opt -load=%pass -zor-metering-inline-hint=false -passes="zor-metering-count,verify" -S %s | %FileCheck %s --check-prefix=OFF

target triple = "x86_64-pc-linux-gnu"

; Metered functions get an inline hint, which gives back the inlining
; threshold their metering instructions take; a function the source keeps
; out of line keeps its attributes as they are.
; CHECK: define i32 @small(i32 %x) #[[HINTED:[0-9]+]]
; CHECK: define i32 @kept_out_of_line(i32 %x) #[[KEPT:[0-9]+]]
; CHECK-DAG: attributes #[[HINTED]] = { inlinehint "zor-metered" }
; CHECK-DAG: attributes #[[KEPT]] = { noinline "zor-metered" }
; OFF-NOT: inlinehint
define i32 @small(i32 %x) {
  %y = mul i32 %x, 3
  ret i32 %y
}

define i32 @kept_out_of_line(i32 %x) noinline {
  %y = add i32 %x, 1
  ret i32 %y
}
