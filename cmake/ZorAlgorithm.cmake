# Building metered code and metered plug-ins.
#
# zor_meter_target(TARGET)
#   Compiles every source of TARGET with the metering pass: per-block fuel
#   and signature, commits at exits, allocation accounting at allocator call
#   sites. The objects are recompiled when the pass changes.
#
# zor_add_algorithm(NAME SOURCES src... [KERNELS kernel.cu...]
#                   [OUTPUT_DIRECTORY dir])
#   Builds <dir>/lib<NAME>.so, a plug-in whose algorithm is SOURCES. The
#   algorithm defines zor::algorithm::solve_challenge and
#   zor::algorithm::help (plugin/src/algorithm.h; docs/algorithms.md). The
#   plug-in gets the metered boundary (entry_point, help), the metered
#   challenge library, the unmetered GPU layer and allocator, the metering
#   runtime, and a version script that exports exactly the two functions
#   and nine counters. Beside it goes the plug-in's kernel module: the
#   challenge's kernels (vector_search.cu) and the algorithm's KERNELS as
#   one module, <dir>/lib<NAME>.kernels.so for the simulated device and,
#   where nvcc is installed, <dir>/lib<NAME>.kernels.ptx (target
#   <NAME>_kernels, built with the plug-in). `zor run` loads the module
#   found beside the plug-in under that name. <dir> defaults to the calling
#   project's CMAKE_LIBRARY_OUTPUT_DIRECTORY (build/lib in zor's own tree),
#   or the calling folder's build folder when it sets none.
#
# The same file serves zor's own tree, a project that adds a checkout of
# zor with add_subdirectory(), and one that finds the installed package
# with find_package(zor). The functions depend on nothing of the scope they
# are called from: the paths they need are cache variables set here (or by
# zorConfig.cmake), the libraries are the targets zor::sdk (include folder
# and compile requirements), zor::plugin (the metered boundary and
# challenge objects, taken whole), zor::gantry, zor::support and
# zor::metering_runtime, and every compile setting a plug-in relies on
# (C++20, position-independent code, hidden visibility, sized
# deallocation) is set on the targets themselves.
include_guard(GLOBAL)

if(NOT ZOR_SDK_PREFIX)
  # zor's own tree (built itself, or added with add_subdirectory).
  # The pass runs inside the build machine's compiler. A cross build does
  # not build it and takes it from a native build of the same sources.
  if(CMAKE_CROSSCOMPILING)
    set(ZOR_NATIVE_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH
        "Native build whose metering pass a cross build uses")
    set(zor_pass ${ZOR_NATIVE_BUILD_DIR}/lib/libzor_metering_pass.so)
    if(NOT EXISTS ${zor_pass})
      message(FATAL_ERROR "A cross build meters its code with the native build's pass, and "
        "${zor_pass} does not exist: build the native tree first "
        "(cmake --build ${ZOR_NATIVE_BUILD_DIR} --target zor_metering_pass) or set ZOR_NATIVE_BUILD_DIR.")
    endif()
  else()
    set(zor_pass ${CMAKE_BINARY_DIR}/lib/libzor_metering_pass.so)
  endif()
  get_filename_component(zor_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(ZOR_METERING_PASS_FILE ${zor_pass} CACHE INTERNAL "The metering pass plug-in")
  set(ZOR_PLUGIN_VERSION_SCRIPT ${zor_root}/plugin/src/exports.map CACHE INTERNAL
      "Version script of every plug-in")
  # The SDK's public headers at their paths from the repository root, as
  # installed (cmake/ZorHeaders.cmake).
  set(ZOR_INCLUDE_DIR ${ZOR_HEADER_TREES}/sdk CACHE INTERNAL "Folder zor's headers are included from")
  set(ZOR_KERNELS_DIR ${zor_root}/kernels CACHE INTERNAL "vector_search.cu and seal_module.py")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ZorKernels.cmake)

function(zor_meter_target target)
  # -Rpass=...: clang then keeps source lines in the IR even without -g
  # (none go into the object), so that the pass's refusals name the line of
  # the refused call; no remark of that name is ever emitted.
  target_compile_options(${target} PRIVATE
    "SHELL:-Xclang -load -Xclang ${ZOR_METERING_PASS_FILE}"
    "-fpass-plugin=${ZOR_METERING_PASS_FILE}"
    -fsized-deallocation
    -Rpass=zor-escape-routes)
  if(TARGET zor_metering_pass)
    add_dependencies(${target} zor_metering_pass)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    set_property(SOURCE ${src} DIRECTORY ${dir} APPEND PROPERTY OBJECT_DEPENDS ${ZOR_METERING_PASS_FILE})
  endforeach()
endfunction()

# The compile settings every piece of a plug-in is built with.
function(zor_plugin_settings target)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(zor_add_algorithm name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;KERNELS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zor_add_algorithm(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS} "
      "(it takes SOURCES, KERNELS and OUTPUT_DIRECTORY)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "zor_add_algorithm(${name}): no SOURCES given")
  endif()
  # zor::sdk comes first, with the others (which in zor's own tree are
  # defined as the folders are read, and resolved when the build is
  # generated).
  if(NOT TARGET zor::sdk)
    message(FATAL_ERROR "zor_add_algorithm(${name}): zor's targets are not known here; "
      "call find_package(zor) in this folder or one above it (or add_subdirectory() of a zor checkout first)")
  endif()
  if(ARG_OUTPUT_DIRECTORY)
    get_filename_component(out ${ARG_OUTPUT_DIRECTORY} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  elseif(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
    set(out ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  add_library(${name}_algorithm OBJECT ${ARG_SOURCES})
  zor_plugin_settings(${name}_algorithm)
  target_link_libraries(${name}_algorithm PRIVATE zor::sdk)
  zor_meter_target(${name}_algorithm)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_algorithm>)
  zor_plugin_settings(${name})
  target_link_libraries(${name} PRIVATE
    # metered: entry_point, help, hyperparameters, errors, the challenge
    # library, panics; unmetered: operator new/delete on host_alloc & co.,
    # the JSON reader's routines, the four GPU counters. Taken whole: the
    # exported functions and counters are referenced by nothing inside.
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,zor::plugin>"
    zor::gantry              # unmetered GPU layer (PIC static)
    zor::support             # panics, for the GPU layer
    zor::metering_runtime)   # counters, __commit_tls, __check_fuel
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${ZOR_PLUGIN_VERSION_SCRIPT})
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${ZOR_PLUGIN_VERSION_SCRIPT}
    LIBRARY_OUTPUT_DIRECTORY ${out})

  # The plug-in's kernel module, named after the plug-in and built with it.
  zor_add_kernel_module(${name}_kernels SOURCES ${ZOR_KERNELS_DIR}/vector_search.cu ${ARG_KERNELS}
    OUTPUT_DIRECTORY ${out}
    OUTPUT_NAME lib${name}.kernels)
  add_dependencies(${name} ${name}_kernels)
endfunction()
