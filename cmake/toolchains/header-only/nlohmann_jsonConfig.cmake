# nlohmann_json for cross builds: the packaged headers.
set(_zor_json_include ${CMAKE_CURRENT_LIST_DIR}/include)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_zor_json_include}")
endif()
