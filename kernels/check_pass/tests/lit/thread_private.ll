; RUN: %opt -passes="zor-access-check,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

%struct.uint3 = type { i32, i32, i32 }
%struct.pair = type { i32, i32 }

@threadIdx = linkonce_odr thread_local global %struct.uint3 zeroinitializer
@user_tls = thread_local global i32 0
@zor_runtime = linkonce_odr thread_local global { i8*, i8* } zeroinitializer
@zor_extern_shared_storage = external hidden thread_local global [0 x i8]
@module_global = global [4 x i32] zeroinitializer

; Locals (allocas, also through GEPs and casts), byval copies and the
; shim's index variables belong to the thread alone and are not checked.
; CHECK-LABEL: define i32 @private_only(
; CHECK-NOT:     __zor_check_access
; CHECK:         ret i32
define i32 @private_only(%struct.pair* byval(%struct.pair) %arg) {
  %local = alloca [8 x i32], align 4
  %slot = getelementptr inbounds [8 x i32], [8 x i32]* %local, i64 0, i64 3
  store i32 1, i32* %slot, align 4
  %raw = bitcast [8 x i32]* %local to i8*
  %as_i64 = bitcast i8* %raw to i64*
  %wide = load i64, i64* %as_i64, align 4
  %x = load i32, i32* getelementptr inbounds (%struct.uint3, %struct.uint3* @threadIdx, i64 0, i32 0), align 4
  %ops = load i8*, i8** getelementptr inbounds ({ i8*, i8* }, { i8*, i8* }* @zor_runtime, i64 0, i32 1), align 8
  %first = getelementptr inbounds %struct.pair, %struct.pair* %arg, i64 0, i32 0
  %a = load i32, i32* %first, align 4
  %s = add i32 %x, %a
  ret i32 %s
}

; Module globals and thread-locals the kernel defines itself are checked
; (static __shared__ variables are thread-locals), and so is the extern
; __shared__ storage: shared memory and bounds are the device's to judge.
; CHECK-LABEL: define i32 @globals(
; CHECK:         call i8* @__zor_check_access(i8* bitcast (i32* @user_tls to i8*), i64 4, i32 0)
; CHECK:         %p = getelementptr inbounds [4 x i32], [4 x i32]* @module_global, i64 0, i64 %i
; CHECK-NEXT:    [[P:%.*]] = bitcast i32* %p to i8*
; CHECK-NEXT:    call i8* @__zor_check_access(i8* [[P]], i64 4, i32 1)
; CHECK:         %d = getelementptr inbounds [0 x i8], [0 x i8]* @zor_extern_shared_storage, i64 0, i64 %i
; CHECK-NEXT:    call i8* @__zor_check_access(i8* %d, i64 1, i32 1)
define i32 @globals(i64 %i) {
  %v = load i32, i32* @user_tls, align 4
  %p = getelementptr inbounds [4 x i32], [4 x i32]* @module_global, i64 0, i64 %i
  store i32 %v, i32* %p, align 4
  %d = getelementptr inbounds [0 x i8], [0 x i8]* @zor_extern_shared_storage, i64 0, i64 %i
  store i8 0, i8* %d, align 1
  ret i32 %v
}

; clang reaches inline thread_local variables through their thread wrapper;
; the shim's index variables are recognised behind it too.
; CHECK-LABEL: define i32 @through_wrapper(
; CHECK-NOT:     __zor_check_access
; CHECK:         ret i32
define i32 @through_wrapper() {
  %p = call %struct.uint3* @_ZTW9threadIdx()
  %x = getelementptr inbounds %struct.uint3, %struct.uint3* %p, i32 0, i32 0
  %v = load i32, i32* %x, align 4
  ret i32 %v
}

define weak_odr hidden %struct.uint3* @_ZTW9threadIdx() {
  ret %struct.uint3* @threadIdx
}

; The shim's runtime variable points at the device's tables of barrier and
; warp operations: reading through it is not checked. A pointer read from
; anywhere else is.
; CHECK-LABEL: define void @runtime_tables(
; CHECK:         %ops = load i8*, i8** getelementptr inbounds ({ i8*, i8* }, { i8*, i8* }* @zor_runtime, i64 0, i32 1), align 8
; CHECK-NEXT:    %table = bitcast i8* %ops to void ()**
; CHECK-NEXT:    %barrier = load void ()*, void ()** %table, align 8
; CHECK-NEXT:    call void %barrier()
; CHECK-NEXT:    [[P:%.*]] = bitcast i32** %where to i8*
; CHECK-NEXT:    call i8* @__zor_check_access(i8* [[P]], i64 8, i32 0)
; CHECK:         [[Q:%.*]] = bitcast i32* %other to i8*
; CHECK-NEXT:    call i8* @__zor_check_access(i8* [[Q]], i64 4, i32 1)
define void @runtime_tables(i32** %where) {
  %ops = load i8*, i8** getelementptr inbounds ({ i8*, i8* }, { i8*, i8* }* @zor_runtime, i64 0, i32 1), align 8
  %table = bitcast i8* %ops to void ()**
  %barrier = load void ()*, void ()** %table, align 8
  call void %barrier()
  %other = load i32*, i32** %where, align 8
  store i32 0, i32* %other, align 4
  ret void
}
