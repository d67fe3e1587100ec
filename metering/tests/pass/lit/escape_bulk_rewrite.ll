; Bulk work goes to the metered routines: copies and fills of run-time size
; or of a constant size above 128 bytes, whether intrinsics or calls, and
; calls (and addresses) of the C library's string routines, qsort and
; bsearch. Small constant sizes stay where they are.
; RUN: %opt -passes="zor-escape-routes,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

@text = private constant [6 x i8] c"hello\00"

declare void @llvm.memcpy.p0i8.p0i8.i64(i8*, i8*, i64, i1)
declare void @llvm.memmove.p0i8.p0i8.i64(i8*, i8*, i64, i1)
declare void @llvm.memset.p0i8.i64(i8*, i8, i64, i1)
declare void @llvm.memcpy.p0i8.p0i8.i32(i8*, i8*, i32, i1)
declare i8* @memcpy(i8*, i8*, i64)
declare i64 @strlen(i8*)
declare i32 @strcmp(i8*, i8*)
declare void @qsort(i8*, i64, i64, i32 (i8*, i8*)*)

; CHECK-LABEL: define void @runtime_sizes(
; CHECK-NEXT:    call i8* @__zor_metered_memcpy(i8* %d, i8* %s, i64 %n)
; CHECK-NEXT:    call i8* @__zor_metered_memmove(i8* %d, i8* %s, i64 %n)
; CHECK-NEXT:    call i8* @__zor_metered_memset(i8* %d, i32 7, i64 %n)
; CHECK-NEXT:    [[WIDE:%.*]] = zext i32 %m to i64
; CHECK-NEXT:    call i8* @__zor_metered_memcpy(i8* %d, i8* %s, i64 [[WIDE]])
; CHECK-NEXT:    ret void
define void @runtime_sizes(i8* %d, i8* %s, i64 %n, i32 %m) {
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %d, i8* %s, i64 %n, i1 false)
  call void @llvm.memmove.p0i8.p0i8.i64(i8* %d, i8* %s, i64 %n, i1 false)
  call void @llvm.memset.p0i8.i64(i8* %d, i8 7, i64 %n, i1 false)
  call void @llvm.memcpy.p0i8.p0i8.i32(i8* %d, i8* %s, i32 %m, i1 false)
  ret void
}

; Up to 128 bytes a constant-size copy is a few moves in place; beyond, a
; copy like any other.
; CHECK-LABEL: define void @constant_sizes(
; CHECK-NEXT:    call void @llvm.memcpy.p0i8.p0i8.i64(i8* %d, i8* %s, i64 128, i1 false)
; CHECK-NEXT:    call void @llvm.memset.p0i8.i64(i8* %d, i8 0, i64 16, i1 false)
; CHECK-NEXT:    call i8* @__zor_metered_memcpy(i8* %d, i8* %s, i64 129)
; CHECK-NEXT:    call i8* @__zor_metered_memset(i8* %d, i32 0, i64 104857600)
; CHECK-NEXT:    ret void
define void @constant_sizes(i8* %d, i8* %s) {
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %d, i8* %s, i64 128, i1 false)
  call void @llvm.memset.p0i8.i64(i8* %d, i8 0, i64 16, i1 false)
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %d, i8* %s, i64 129, i1 false)
  call void @llvm.memset.p0i8.i64(i8* %d, i8 0, i64 104857600, i1 false)
  ret void
}

; Calls by name go to the routine of the same name; the length of a
; constant string is the constant itself, as the optimiser would make it.
; CHECK-LABEL: define i64 @calls(
; CHECK-NEXT:    call i8* @__zor_metered_memcpy(i8* %d, i8* %s, i64 %n)
; CHECK-NEXT:    [[LEN:%.*]] = call i64 @__zor_metered_strlen(i8* %s)
; CHECK-NEXT:    call i32 @__zor_metered_strcmp(i8* %d, i8* %s)
; CHECK-NEXT:    [[SUM:%.*]] = add i64 [[LEN]], 5
; CHECK-NEXT:    ret i64 [[SUM]]
define i64 @calls(i8* %d, i8* %s, i64 %n) {
  call i8* @memcpy(i8* %d, i8* %s, i64 %n)
  %len = call i64 @strlen(i8* %s)
  %constant = call i64 @strlen(i8* getelementptr ([6 x i8], [6 x i8]* @text, i64 0, i64 0))
  call i32 @strcmp(i8* %d, i8* %s)
  %sum = add i64 %len, %constant
  ret i64 %sum
}

; An address taken is the metered routine's address, so an indirect call
; cannot reach the C library's.
; CHECK-LABEL: define void @address(
; CHECK-NEXT:    store i8* (i8*, i8*, i64)* @__zor_metered_memcpy, i8* (i8*, i8*, i64)** %slot
; CHECK-NEXT:    call void @__zor_metered_qsort(i8* %d, i64 %n, i64 4, i32 (i8*, i8*)* @order)
define void @address(i8* (i8*, i8*, i64)** %slot, i8* %d, i64 %n) {
  store i8* (i8*, i8*, i64)* @memcpy, i8* (i8*, i8*, i64)** %slot
  call void @qsort(i8* %d, i64 %n, i64 4, i32 (i8*, i8*)* @order)
  ret void
}

define internal i32 @order(i8* %a, i8* %b) {
  ret i32 0
}

; The routines are declared hidden: direct calls inside the plug-in.
; CHECK-DAG: declare hidden i8* @__zor_metered_memcpy(i8*, i8*, i64)
; CHECK-DAG: declare hidden i8* @__zor_metered_memset(i8*, i32, i64)
; CHECK-DAG: declare hidden void @__zor_metered_qsort(i8*, i64, i64, i32 (i8*, i8*)*)
