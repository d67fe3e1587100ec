# fmt for cross builds: the packaged headers, header-only. fmt::fmt is
# header-only too, since the packaged library is for the build machine.
set(_zor_fmt_include ${CMAKE_CURRENT_LIST_DIR}/include)
foreach(_zor_target fmt::fmt fmt::fmt-header-only)
  if(NOT TARGET ${_zor_target})
    add_library(${_zor_target} INTERFACE IMPORTED)
    set_target_properties(${_zor_target} PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1"
      INTERFACE_INCLUDE_DIRECTORIES "${_zor_fmt_include}")
  endif()
endforeach()
