; RUN: %opt -passes="zor-access-check,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @llvm.memcpy.p0i8.p0i8.i64(i8*, i8*, i64, i1)
declare void @llvm.memset.p0i8.i32(i8*, i8, i32, i1)

; memcpy checks its destination as a write and its source as a read, and
; runs only when both are allowed.
; CHECK-LABEL: define void @copy(
; CHECK:         [[D:%.*]] = call i1 @__zor_check_range(i8* %dst, i64 %n, i32 1)
; CHECK-NEXT:    [[S:%.*]] = call i1 @__zor_check_range(i8* %src, i64 %n, i32 0)
; CHECK-NEXT:    [[BOTH:%.*]] = and i1 [[D]], [[S]]
; CHECK-NEXT:    br i1 [[BOTH]], label %[[THEN:.*]], label %[[JOIN:.*]]
; CHECK:       [[THEN]]:
; CHECK-NEXT:    call void @llvm.memcpy.p0i8.p0i8.i64(i8* %dst, i8* %src, i64 %n, i1 false)
; CHECK-NEXT:    br label %[[JOIN]]
; CHECK:       [[JOIN]]:
; CHECK-NEXT:    ret void
define void @copy(i8* %dst, i8* %src, i64 %n) {
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %dst, i8* %src, i64 %n, i1 false)
  ret void
}

; memset's 32-bit length is widened; a copy between locals is not checked.
; CHECK-LABEL: define void @fill(
; CHECK:         [[L:%.*]] = zext i32 %n to i64
; CHECK-NEXT:    call i1 @__zor_check_range(i8* %dst, i64 [[L]], i32 1)
; CHECK-NOT:     __zor_check_range
; CHECK:         ret void
define void @fill(i8* %dst, i32 %n) {
  call void @llvm.memset.p0i8.i32(i8* %dst, i8 0, i32 %n, i1 false)
  %a = alloca [16 x i8]
  %b = alloca [16 x i8]
  %pa = bitcast [16 x i8]* %a to i8*
  %pb = bitcast [16 x i8]* %b to i8*
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %pa, i8* %pb, i64 16, i1 false)
  ret void
}
