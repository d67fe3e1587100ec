# Cross-compiling for Linux on 64-bit ARM with clang-14 and Debian's
# aarch64 cross libraries (g++-aarch64-linux-gnu); programs and tests run
# under qemu-user (qemu-aarch64). scripts/test-aarch64 prepares everything
# this file expects.
#
# The metering pass is a plug-in of the build machine's compiler, so a
# cross build takes it from a native build (ZOR_NATIVE_BUILD_DIR, default
# <source>/build) and builds neither the pass nor its lit tests.
#
# Libraries:
# - header-only ones (fmt, nlohmann_json, CLI11) are the build machine's
#   packages, seen through header-only/include, which holds only their
#   header folders: all of /usr/include must not be searched in front of
#   the aarch64 C library's headers;
# - compiled ones (libsodium, zlib) are Debian's arm64 packages unpacked
#   into ZOR_AARCH64_DEPS_DIR (cache variable, else the environment's,
#   else <source>/build-aarch64/deps), without installing arm64 packages on
#   the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)

if(NOT DEFINED CACHE{ZOR_AARCH64_DEPS_DIR})
  if(DEFINED ENV{ZOR_AARCH64_DEPS_DIR})
    set(zor_deps_dir "$ENV{ZOR_AARCH64_DEPS_DIR}")
  else()
    get_filename_component(zor_deps_dir "${CMAKE_CURRENT_LIST_DIR}/../../build-aarch64/deps" ABSOLUTE)
  endif()
  set(ZOR_AARCH64_DEPS_DIR "${zor_deps_dir}" CACHE PATH "Debian arm64 packages unpacked for the cross build")
endif()
if(NOT EXISTS "${ZOR_AARCH64_DEPS_DIR}/usr/lib/aarch64-linux-gnu/pkgconfig")
  message(FATAL_ERROR "Debian's arm64 libraries are not unpacked in ${ZOR_AARCH64_DEPS_DIR}: "
    "run scripts/test-aarch64 --build-only, or set ZOR_AARCH64_DEPS_DIR to where they are.")
endif()
# This file is read again, without the cache, for each check CMake compiles
# in this process; through the environment those readings agree with this
# one (they set the same process-wide pkg-config variables below).
set(ENV{ZOR_AARCH64_DEPS_DIR} "${ZOR_AARCH64_DEPS_DIR}")

# Headers and libraries of the cross toolchain; a full sysroot breaks
# linking, so only the compile side is pointed at it. The linker finds the
# aarch64 C and C++ libraries through the cross GCC installation clang
# detects.
set(CMAKE_SYSROOT_COMPILE /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${ZOR_AARCH64_DEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What a native build finds in /usr/include without asking.
set(zor_cross_includes ${CMAKE_CURRENT_LIST_DIR}/header-only/include ${ZOR_AARCH64_DEPS_DIR}/usr/include)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${zor_cross_includes})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${zor_cross_includes})

set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/header-only CACHE PATH "fmt, header-only, for cross builds")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/header-only CACHE PATH "nlohmann_json for cross builds")
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/header-only CACHE PATH "CLI11 for cross builds")

# zlib's run-time library unpacks under lib/, not usr/lib/ with the rest,
# so the build's programs are told where it is.
set(CMAKE_BUILD_RPATH ${ZOR_AARCH64_DEPS_DIR}/lib/aarch64-linux-gnu)

# pkg-config reads the unpacked arm64 packages' files, never the build
# machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${ZOR_AARCH64_DEPS_DIR}/usr/lib/aarch64-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZOR_AARCH64_DEPS_DIR})
set(ENV{PKG_CONFIG_PATH} "")

# Every program of the build runs through qemu. The path is absolute so
# that tests can exec the emulator directly (qemu-user does not follow an
# execve into another foreign binary); -L makes the guest loader and libc
# come from the cross libraries.
find_program(ZOR_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(NOT ZOR_QEMU_AARCH64)
  set(ZOR_QEMU_AARCH64 qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZOR_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
