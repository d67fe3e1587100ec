# CLI11 for cross builds: the packaged headers.
set(_zor_cli11_include ${CMAKE_CURRENT_LIST_DIR}/include)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_zor_cli11_include}")
endif()
