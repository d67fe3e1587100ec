# Checked builds of kernel modules, for the simulated device's checking
# mode (ZOR_SIMDEVICE_CHECK=1).
#
# zor_add_checked_kernel_module(<module> <unit> <dir> <base>)
#   Builds the checked build of the kernel module <module> (<dir>/<base>.so)
#   from its translation unit <unit>: the target <module>_checked, compiled
#   like the CPU module but with the access-check pass (kernels/check_pass),
#   which routes every load, store and atomic outside the thread's locals
#   through the device's checks, and linked with the checking hooks
#   (zor::check_hooks). <module>'s own link then puts that build into the
#   module (seal_module.py --checked), as a file section its seal covers:
#   the device loads it in the checking mode however the module reaches it,
#   from a file or from memory. The code the module runs outside the
#   checking mode is not changed by any of this.
#
# Checked builds exist where the pass does: in zor's own tree, natively
# and in cross builds whose native build has built the pass
# (ZOR_NATIVE_BUILD_DIR), and from an installed package that carries it
# (zorConfig.cmake sets ZOR_INSTALLED_CHECK_PASS and imports
# zor::check_hooks). Elsewhere the function does nothing, and the checking
# mode says of each such module that it runs without access checks.
include_guard(GLOBAL)

if(DEFINED ZOR_INSTALLED_CHECK_PASS)
  if(EXISTS "${ZOR_INSTALLED_CHECK_PASS}" AND TARGET zor::check_hooks)
    set(ZOR_CHECK_PASS_FILE ${ZOR_INSTALLED_CHECK_PASS} CACHE INTERNAL "The access-check pass plug-in")
  else()
    message(STATUS "Checked kernel modules: none (this zor installation carries no access-check pass)")
    set(ZOR_CHECK_PASS_FILE "" CACHE INTERNAL "")
  endif()
elseif(CMAKE_CROSSCOMPILING)
  if(NOT ZOR_NATIVE_BUILD_DIR)
    set(ZOR_NATIVE_BUILD_DIR ${ZOR_KERNELS_DIR}/../build)
  endif()
  set(zor_check_pass ${ZOR_NATIVE_BUILD_DIR}/lib/libzor_check_pass.so)
  if(EXISTS ${zor_check_pass})
    set(ZOR_CHECK_PASS_FILE ${zor_check_pass} CACHE INTERNAL "The access-check pass plug-in")
  else()
    message(STATUS "Checked kernel modules: none (${zor_check_pass} does not exist; "
      "build the target zor_check_pass in the native build first)")
    set(ZOR_CHECK_PASS_FILE "" CACHE INTERNAL "")
  endif()
else()
  set(ZOR_CHECK_PASS_FILE ${CMAKE_BINARY_DIR}/lib/libzor_check_pass.so CACHE INTERNAL
      "The access-check pass plug-in")
endif()

function(zor_add_checked_kernel_module name unit dir base)
  if(NOT ZOR_CHECK_PASS_FILE)
    return()
  endif()
  set(target ${name}_checked)
  # Beside the build's other intermediates, not in <dir>: the module
  # itself carries it.
  set(checked_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_library(${target} MODULE ${unit})
  set_source_files_properties(${unit} PROPERTIES LANGUAGE CXX)
  target_compile_options(${target} PRIVATE -x c++ -ffp-contract=off
                         "-fpass-plugin=${ZOR_CHECK_PASS_FILE}")
  target_include_directories(${target} PRIVATE ${ZOR_INCLUDE_DIR})
  # The hooks whole: the device finds a checked build by their table.
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zor::check_hooks>")
  if("address" IN_LIST ZOR_SANITIZE)
    target_compile_options(${target} PRIVATE "SHELL:-mllvm -asan-globals=0")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${base}.checked
    LIBRARY_OUTPUT_DIRECTORY ${checked_dir}
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${ZOR_KERNELS_DIR}/seal_module.py;${ZOR_CHECK_PASS_FILE}")
  # Recompile when the pass changes.
  set_property(SOURCE ${unit} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${ZOR_CHECK_PASS_FILE})
  if(TARGET zor_check_pass)
    add_dependencies(${target} zor_check_pass)
  endif()
  # Sealed on its own too, so that it can be loaded by itself.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZOR_PYTHON3} ${ZOR_KERNELS_DIR}/seal_module.py $<TARGET_FILE:${target}>
    VERBATIM)
  # The module, relinked when its checked build changes, takes it in after
  # its own seal (and is sealed again).
  add_dependencies(${name} ${target})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${checked_dir}/${base}.checked.so)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${ZOR_PYTHON3} ${ZOR_KERNELS_DIR}/seal_module.py --checked $<TARGET_FILE:${target}> $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()
