# The algorithm SDK inside zor's tree, and its installation.
#
# Included by the top-level CMakeLists.txt before any component, so that
# zor_add_algorithm() can be called from every folder. It defines the
# targets a plug-in is built from, under the names the installed package
# (zorConfig.cmake) gives its imported targets, so that zor_add_algorithm()
# is one function for the tree, for add_subdirectory() of a checkout and for
# find_package(zor):
#   zor::sdk              include folder (the SDK's public headers, at their
#                         paths from the repository root), the JSON library,
#                         sized deallocation
#   zor::plugin           libzor_plugin.a: every object a plug-in carries
#                         whole, the metered boundary, challenge library and
#                         panics, and the unmetered allocator, JSON reader
#                         routines and GPU counters
#   zor::gantry, zor::support, zor::metering_runtime
#                         the GPU layer, the plain panics it calls, the
#                         metering runtime (PIC archives)
# zor_sdk_finish() (called at the end of the top-level CMakeLists.txt, when
# every component is defined) adds the last aliases and, with ZOR_INSTALL,
# the install rules of the SDK.
include_guard(GLOBAL)

find_package(nlohmann_json 3 REQUIRED)

# The header sets (cmake/ZorHeaders.cmake) an algorithm may include: in the
# tree they are one include folder, installed they are include/zor.
set(ZOR_SDK_HEADER_SETS
  zor_plugin_headers      # abi.h, algorithm.h, error objects, hyperparameters
  zor_challenge_headers   # the vector_search challenge
  gantry_headers          # the GPU layer
  zor_driver_abi          # the driver's tables the GPU layer expands
  zor_support_headers     # panics, Result, Shared, text helpers
  zor_metering_headers    # the metering runtime's interface
  zor_kernel_headers)     # what kernel sources include
add_library(zor_sdk INTERFACE)
add_library(zor::sdk ALIAS zor_sdk)
target_include_directories(zor_sdk INTERFACE ${ZOR_HEADER_TREES}/sdk)
target_link_libraries(zor_sdk INTERFACE nlohmann_json::nlohmann_json)
target_compile_options(zor_sdk INTERFACE -fsized-deallocation)

# The objects come from libraries defined further on; they are resolved
# when the build is generated.
add_library(zor_plugin STATIC)
add_library(zor::plugin ALIAS zor_plugin)
target_sources(zor_plugin PRIVATE
  $<TARGET_OBJECTS:zor_plugin_boundary>    # metered: entry_point, help, hyperparameters, errors
  $<TARGET_OBJECTS:zor_challenges>         # metered: vector_search challenge library
  $<TARGET_OBJECTS:zor_support_metered>    # metered: panics
  $<TARGET_OBJECTS:zor_plugin_unmetered>   # unmetered: operator new/delete on host_alloc & co., JSON reader
  $<TARGET_OBJECTS:gantry_counters>)       # the four exported GPU counters
set_target_properties(zor_plugin PROPERTIES LINKER_LANGUAGE CXX POSITION_INDEPENDENT_CODE ON)

# The zor command, for tests of a project's own plug-ins (add_test COMMAND).
set(ZOR_EXECUTABLE $<TARGET_FILE:zor> CACHE INTERNAL "The zor command")

function(zor_sdk_finish)
  zor_sdk_header_tree()
  add_library(zor::gantry ALIAS gantry)
  add_library(zor::support ALIAS zor_support)
  add_library(zor::metering_runtime ALIAS zor_metering_runtime)

  # What a project that takes in a checkout with add_subdirectory() needs
  # built: the SDK's libraries and pass, the zor command, the simulated
  # device and the default module. (The component folders are then outside
  # the default build, so that none of zor's tests is built.)
  if(NOT ZOR_BUILD_TESTS)
    add_custom_target(zor_sdk_parts ALL)
    add_dependencies(zor_sdk_parts zor_plugin gantry zor_support zor_metering_runtime zor simdevice simdevice_cublas
      vector_search)
    if(TARGET zor_metering_pass)
      add_dependencies(zor_sdk_parts zor_metering_pass)
    endif()
  endif()

  if(ZOR_INSTALL)
    zor_sdk_install()
  endif()
endfunction()

# Installation layout, under the prefix P:
#   bin/zor, bin/zor-config             the host CLI; compiler and linker flags
#   lib/simdevice/libcuda.so(.1)        the simulated device (zor finds it
#   lib/simdevice/libcublas.so          and its simulated cuBLAS
#   lib/kernels/vector_search.so(.ptx)  beside itself, as in the build tree)
#   lib/zor/*.a, libzor_metering_pass.so  what a plug-in links; the pass
#   lib/zor/libzor_thread_loop_pass.so  the pass kernel modules are compiled with
#   lib/zor/libzor_check_pass.so,       the access-check pass and hooks of
#           libzor_check_hooks.a        the modules' checked builds
#   lib/cmake/zor/                      the CMake package
#   include/zor/<path from the repository root>  the headers
#   share/zor/exports.map               the plug-in's version script
#   share/zor/kernels/                  vector_search.cu, seal_module.py, register_kernels.py
# Kernel modules are installed as files, byte for byte: rewriting them (an
# RPATH change, stripping) would break their seals.
function(zor_sdk_install)
  set(pkg lib/cmake/zor)
  set(libdir lib/zor)
  set(root ${PROJECT_SOURCE_DIR})

  install(TARGETS zor RUNTIME DESTINATION bin)
  install(TARGETS simdevice LIBRARY DESTINATION lib/simdevice)
  install(FILES ${CMAKE_BINARY_DIR}/lib/simdevice/libcuda.so.1 DESTINATION lib/simdevice)
  install(TARGETS simdevice_cublas LIBRARY DESTINATION lib/simdevice)
  install(FILES $<TARGET_FILE:vector_search> DESTINATION lib/kernels)
  if(ZOR_BUILD_PTX)
    install(FILES ${CMAKE_BINARY_DIR}/lib/kernels/vector_search.ptx DESTINATION lib/kernels)
  endif()

  install(TARGETS zor_plugin gantry zor_support zor_metering_runtime ARCHIVE DESTINATION ${libdir})
  # The pass this build meters with (a cross build's comes from the native
  # build: it runs inside the build machine's compiler).
  install(FILES ${ZOR_METERING_PASS_FILE} DESTINATION ${libdir})
  # Every kernel module an author builds carries its checked build, for the
  # simulated device's checking mode: the access-check pass (like the
  # metering pass, the build machine's) and the hooks the builds link.
  # The thread-loop pass every kernel module is compiled with (the build
  # machine's, like the others): guarded element-wise kernels vectorise.
  if(ZOR_THREAD_LOOP_PASS_FILE)
    install(FILES ${ZOR_THREAD_LOOP_PASS_FILE} DESTINATION ${libdir})
  endif()
  if(ZOR_CHECK_PASS_FILE)
    install(FILES ${ZOR_CHECK_PASS_FILE} DESTINATION ${libdir})
    install(TARGETS zor_check_hooks ARCHIVE DESTINATION ${libdir})
  endif()
  install(FILES ${ZOR_PLUGIN_VERSION_SCRIPT} DESTINATION share/zor)
  install(FILES ${root}/kernels/vector_search.cu ${root}/kernels/seal_module.py ${root}/kernels/register_kernels.py
          DESTINATION share/zor/kernels)

  # The public headers of the SDK's header sets, at their paths from the
  # repository root: the same headers as the tree's ZOR_INCLUDE_DIR.
  # Internal headers, test helpers and the challenge's text forms (which
  # only the host links) are in no SDK set.
  foreach(set IN LISTS ZOR_SDK_HEADER_SETS)
    zor_public_header_list(${set} headers)
    foreach(header IN LISTS headers)
      get_filename_component(dir ${header} DIRECTORY)
      install(FILES ${root}/${header} DESTINATION include/zor/${dir})
    endforeach()
  endforeach()

  # The CMake package: the same ZorAlgorithm.cmake and ZorKernels.cmake as
  # the tree's, behind a config that points them at the prefix.
  include(CMakePackageConfigHelpers)
  set(ZOR_SDK_CXX_COMPILER ${CMAKE_CXX_COMPILER})
  configure_file(${root}/cmake/zorConfig.cmake.in ${CMAKE_BINARY_DIR}/sdk/zorConfig.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/zorConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES
    ${CMAKE_BINARY_DIR}/sdk/zorConfig.cmake
    ${CMAKE_BINARY_DIR}/sdk/zorConfigVersion.cmake
    ${root}/cmake/ZorAlgorithm.cmake
    ${root}/cmake/ZorKernels.cmake
    ${root}/cmake/ZorCheckedKernels.cmake
    DESTINATION ${pkg})

  # zor-config: the same flags for a plain compiler line.
  configure_file(${root}/scripts/zor-config.in ${CMAKE_BINARY_DIR}/sdk/zor-config @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/sdk/zor-config DESTINATION bin)
endfunction()
