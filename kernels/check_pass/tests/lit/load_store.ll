; RUN: %opt -passes="zor-access-check,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; A load and a store through pointers the function was given are checked
; with their size and kind, and then go through the returned pointer.
; CHECK-LABEL: define void @copy_element(
; CHECK-NEXT:    [[SRC:%.*]] = bitcast float* %in to i8*
; CHECK-NEXT:    [[SRC_OK:%.*]] = call i8* @__zor_check_access(i8* [[SRC]], i64 4, i32 0)
; CHECK-NEXT:    [[SRC_P:%.*]] = bitcast i8* [[SRC_OK]] to float*
; CHECK-NEXT:    %v = load float, float* [[SRC_P]], align 4
; CHECK-NEXT:    %w = fpext float %v to double
; CHECK-NEXT:    [[DST:%.*]] = bitcast double* %out to i8*
; CHECK-NEXT:    [[DST_OK:%.*]] = call i8* @__zor_check_access(i8* [[DST]], i64 8, i32 1)
; CHECK-NEXT:    [[DST_P:%.*]] = bitcast i8* [[DST_OK]] to double*
; CHECK-NEXT:    store double %w, double* [[DST_P]], align 8
; CHECK-NEXT:    ret void
define void @copy_element(float* %in, double* %out) {
  %v = load float, float* %in, align 4
  %w = fpext float %v to double
  store double %w, double* %out, align 8
  ret void
}

; Vector accesses are checked with their whole store size.
; CHECK-LABEL: define <4 x i32> @load_vector(
; CHECK:         call i8* @__zor_check_access(i8* {{%.*}}, i64 16, i32 0)
define <4 x i32> @load_vector(<4 x i32>* %p) {
  %v = load <4 x i32>, <4 x i32>* %p, align 16
  ret <4 x i32> %v
}

; An address computed from an argument is checked at the computed address.
; CHECK-LABEL: define i32 @indexed(
; CHECK:         %q = getelementptr inbounds i32, i32* %p, i64 %i
; CHECK-NEXT:    [[Q:%.*]] = bitcast i32* %q to i8*
; CHECK-NEXT:    call i8* @__zor_check_access(i8* [[Q]], i64 4, i32 0)
define i32 @indexed(i32* %p, i64 %i) {
  %q = getelementptr inbounds i32, i32* %p, i64 %i
  %v = load i32, i32* %q, align 4
  ret i32 %v
}

; Functions are marked, and a second run adds nothing.
; RUN: %opt -passes="zor-access-check,zor-access-check,verify" -S %s | %FileCheck %s --check-prefix=TWICE
; TWICE-LABEL: define void @copy_element(
; TWICE-COUNT-2: call i8* @__zor_check_access
; TWICE-NOT:     call i8* @__zor_check_access
; TWICE:         ret void
; TWICE: attributes #{{[0-9]+}} = { "zor-access-checked" }
