; RUN: %opt -passes="zor-access-check,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

%struct.zor_launch_dims = type { [3 x i32], [3 x i32], [3 x i32], i32, i8* }

; The shim's block runner reads the launch parameters: not checked. It
; tells the checks where its frame is (the threads' frames lie below it).
; CHECK-LABEL: define internal void @_ZL18zor_block_fill_u32PK15zor_launch_dimsPPv(
; CHECK-NEXT:    [[FRAME:%.*]] = call i8* @llvm.frameaddress.p0i8(i32 0)
; CHECK-NEXT:    call void @__zor_check_block_stack(i8* [[FRAME]])
; CHECK-NOT:     __zor_check_access
; CHECK:         ret void
define internal void @_ZL18zor_block_fill_u32PK15zor_launch_dimsPPv(%struct.zor_launch_dims* %d, i8** %p) {
  %first = load i8*, i8** %p, align 8
  ret void
}

; Nor is the shim's thread runner, which hands the parameters to the body.
; CHECK-LABEL: define internal void @_ZN8zor_shim10run_threadIXadL_ZL4bodyPiEEEEvPPv(
; CHECK-NOT:     __zor_check_access
; CHECK:         ret void
define internal void @_ZN8zor_shim10run_threadIXadL_ZL4bodyPiEEEEvPPv(i8** %p) {
  %slot = bitcast i8** %p to i32**
  %arg = load i32*, i32** %slot, align 8
  ret void
}

; The shim's other helpers touch the kernel's memory and are checked.
; CHECK-LABEL: define linkonce_odr i32 @_ZN8zor_shim13atomic_updateIiEET_PS1_(
; CHECK:         call i8* @__zor_check_access(i8* {{%.*}}, i64 4, i32 2)
define linkonce_odr i32 @_ZN8zor_shim13atomic_updateIiEET_PS1_(i32* %a) {
  %v = load atomic i32, i32* %a monotonic, align 4
  ret i32 %v
}

; Nor functions that opt out with disable_sanitizer_instrumentation.
; CHECK-LABEL: define void @opted_out(
; CHECK-NOT:     __zor_check_access
; CHECK:         ret void
define void @opted_out(i32* %p) disable_sanitizer_instrumentation {
  store i32 0, i32* %p, align 4
  ret void
}

; Nor the standard library's functions, through which the shim passes the
; launch parameters on.
; CHECK-LABEL: define linkonce_odr void @_ZNSt10_Head_baseILm0EPjLb0EEC2IRS0_EEOT_(
; CHECK-NOT:     __zor_check_access
; CHECK:         ret void
define linkonce_odr void @_ZNSt10_Head_baseILm0EPjLb0EEC2IRS0_EEOT_(i32** %this, i32** %v) {
  %p = load i32*, i32** %v, align 8
  store i32* %p, i32** %this, align 8
  ret void
}

; CHECK-LABEL: define linkonce_odr i32* @_ZSt3getILm0EJPjEERNSt13tuple_elementIXT_ESt5tupleIJDpT0_EEE4typeERS5_(
; CHECK-NOT:     __zor_check_access
; CHECK:         ret i32*
define linkonce_odr i32* @_ZSt3getILm0EJPjEERNSt13tuple_elementIXT_ESt5tupleIJDpT0_EEE4typeERS5_(i32** %t) {
  %p = load i32*, i32** %t, align 8
  ret i32* %p
}

; A user function whose parameters are of standard types is checked.
; CHECK-LABEL: define void @_Z4fillRSt5tupleIJPjEE(
; CHECK:         call i8* @__zor_check_access
define void @_Z4fillRSt5tupleIJPjEE(i32** %t) {
  %p = load i32*, i32** %t, align 8
  store i32 0, i32* %p, align 4
  ret void
}

; The kernel body itself is.
; CHECK-LABEL: define internal void @_ZL17zor_body_fill_u32Pjjj(
; CHECK:         call i8* @__zor_check_access
define internal void @_ZL17zor_body_fill_u32Pjjj(i32* %out, i32 %v, i32 %n) {
  store i32 %v, i32* %out, align 4
  ret void
}
