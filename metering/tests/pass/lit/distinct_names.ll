; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

$inline_fn = comdat any
$_ZTV5Shape = comdat any
$weak_template = comdat any

; linkonce_odr definitions, their comdats, their aliases and the virtual
; tables that point at them get the metered name, so the linker can merge
; metered copies only with metered copies; the new names are hidden, as only
; metered objects of the same link refer to them.
; CHECK-DAG: $inline_fn.zor.metered = comdat any
; CHECK-DAG: $_ZTV5Shape.zor.metered = comdat any
; CHECK-DAG: @_ZTV5Shape.zor.metered = linkonce_odr hidden unnamed_addr constant { [1 x i8*] } { [1 x i8*] [i8* bitcast (void ()* @inline_fn.zor.metered to i8*)] }, comdat
; CHECK-DAG: @inline_alias.zor.metered = linkonce_odr hidden alias void (), void ()* @inline_fn.zor.metered
; CHECK-DAG: define linkonce_odr hidden void @inline_fn.zor.metered() {{.*}}comdat {
@_ZTV5Shape = linkonce_odr unnamed_addr constant { [1 x i8*] } { [1 x i8*] [i8* bitcast (void ()* @inline_fn to i8*)] }, comdat
@inline_alias = linkonce_odr alias void (), void ()* @inline_fn

define linkonce_odr void @inline_fn() comdat {
  ret void
}

; Callers in the module follow the new name.
; CHECK-LABEL: define void @caller(
; CHECK:         call void @inline_fn.zor.metered()
define void @caller() {
  call void @inline_fn()
  call void @_Z22extern_template_memberv()
  ret void
}

; An available_externally body becomes a metered linkonce copy of its own,
; so a call of it is metered whether or not it is inlined.
; CHECK-DAG: define linkonce_odr hidden void @_Z22extern_template_memberv.zor.metered() {{.*}}comdat {
define available_externally void @_Z22extern_template_memberv() {
  ret void
}

; A C body (gnu_inline) stays as it is: it may call the external definition
; of its own name.
; CHECK-DAG: define available_externally i64 @read(i32 %fd)
define available_externally i64 @read(i32 %fd) {
  %r = call i64 @read(i32 %fd)
  ret i64 %r
}

; weak_odr (an explicit instantiation other objects refer to), weak and
; external definitions keep their names.
; CHECK-DAG: define weak_odr void @weak_template() {{.*}}comdat {
; CHECK-DAG: define weak void @weak_fn()
; CHECK-DAG: define void @external_fn()
define weak_odr void @weak_template() comdat {
  ret void
}
define weak void @weak_fn() {
  ret void
}
define void @external_fn() {
  ret void
}
