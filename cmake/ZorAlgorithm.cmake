# Building metered code and metered plug-ins.
#
# zor_meter_target(TARGET)
#   Compiles every source of TARGET with the metering pass: per-block fuel
#   and signature, commits at exits, allocation accounting at allocator call
#   sites. The objects are recompiled when the pass changes.
#
# zor_add_algorithm(NAME SOURCES src... [KERNELS kernel.cu...])
#   Builds build/lib/lib<NAME>.so, a plug-in whose algorithm is SOURCES.
#   The algorithm defines zor::algorithm::solve_challenge and
#   zor::algorithm::help (plugin/src/algorithm.h). The plug-in gets the
#   metered boundary (entry_point, help), the metered challenge library,
#   the unmetered GPU layer and allocator, the metering runtime, and a
#   version script that exports exactly the two functions and nine counters.
#   Beside it goes the plug-in's kernel module: the challenge's kernels
#   (kernels/vector_search.cu) and the algorithm's KERNELS as one module,
#   build/lib/lib<NAME>.kernels.so for the simulated device and, where nvcc
#   is installed, build/lib/lib<NAME>.kernels.ptx (target <NAME>_kernels,
#   built with the plug-in). `zor run` loads the module found beside the
#   plug-in under that name.

# The pass runs inside the build machine's compiler. A cross build does not
# build it and takes it from a native build of the same sources instead.
if(CMAKE_CROSSCOMPILING)
  set(ZOR_NATIVE_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH
      "Native build whose metering pass a cross build uses")
  set(ZOR_METERING_PASS_FILE ${ZOR_NATIVE_BUILD_DIR}/lib/libzor_metering_pass.so)
  if(NOT EXISTS ${ZOR_METERING_PASS_FILE})
    message(FATAL_ERROR "A cross build meters its code with the native build's pass, and "
      "${ZOR_METERING_PASS_FILE} does not exist: build the native tree first "
      "(cmake --build ${ZOR_NATIVE_BUILD_DIR} --target zor_metering_pass) or set ZOR_NATIVE_BUILD_DIR.")
  endif()
else()
  set(ZOR_METERING_PASS_FILE ${CMAKE_BINARY_DIR}/lib/libzor_metering_pass.so)
endif()
set(ZOR_PLUGIN_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/plugin/src/exports.map)

function(zor_meter_target target)
  target_compile_options(${target} PRIVATE
    "SHELL:-Xclang -load -Xclang ${ZOR_METERING_PASS_FILE}"
    "-fpass-plugin=${ZOR_METERING_PASS_FILE}"
    -fsized-deallocation)
  if(TARGET zor_metering_pass)
    add_dependencies(${target} zor_metering_pass)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    set_property(SOURCE ${src} DIRECTORY ${dir} APPEND PROPERTY OBJECT_DEPENDS ${ZOR_METERING_PASS_FILE})
  endforeach()
endfunction()

function(zor_add_algorithm name)
  cmake_parse_arguments(ARG "" "" "SOURCES;KERNELS" ${ARGN})
  add_library(${name}_algorithm OBJECT ${ARG_SOURCES})
  zor_meter_target(${name}_algorithm)
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_algorithm>)
  target_link_libraries(${name} PRIVATE
    zor_plugin_boundary    # metered: entry_point, help, hyperparameters, errors
    zor_challenges         # metered: vector_search challenge library
    zor_support_metered    # metered: panics
    zor_plugin_unmetered   # unmetered: operator new/delete on host_alloc & co., JSON reader
    gantry_counters        # the four exported GPU counters
    gantry                 # unmetered GPU layer (PIC static)
    zor_metering_runtime)  # counters, __commit_tls, __check_fuel
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${ZOR_PLUGIN_VERSION_SCRIPT})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${ZOR_PLUGIN_VERSION_SCRIPT})

  # The plug-in's kernel module, named after the plug-in and built with it.
  zor_add_kernel_module(${name}_kernels ${ZOR_KERNELS_DIR}/vector_search.cu ${ARG_KERNELS}
    OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
    OUTPUT_NAME lib${name}.kernels)
  add_dependencies(${name} ${name}_kernels)
endfunction()
