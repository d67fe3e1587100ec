# Which headers a target may include.
#
# Sources include headers by their path from the repository root
# ("gantry/src/driver/safe/core.h"), but the root itself is on no include
# path. A target sees:
#   - every header of its own component, the folder it belongs to
#     (zor_component: PRIVATE, for the targets of that folder and below,
#     tests included), and
#   - the public headers of the header sets it links, and nothing else of
#     another component: zor_public_headers() declares a component's public
#     headers once, as an INTERFACE target whose include tree holds only
#     those headers at their root-relative paths (symbolic links made at
#     configure time under <build>/include-trees/). Libraries link their set
#     PUBLIC, so consumers get exactly what they link.
# A header of another folder that is not in a set the target links is
# "file not found". A public header that includes another header of its
# component makes that one public too (it goes in the same list).
#
# The SDK installs the headers of the sets in ZOR_SDK_HEADER_SETS, and the
# build tree holds the same headers in one tree (ZOR_INCLUDE_DIR), which is
# what algorithms built in the tree see: the same as an installed SDK.
include_guard(GLOBAL)

set(ZOR_HEADER_TREES ${PROJECT_BINARY_DIR}/include-trees CACHE INTERNAL "Generated include trees")
file(REMOVE_RECURSE ${ZOR_HEADER_TREES})  # links only; what they point at stays

# _zor_link_headers(<tree> <header>...)
#   Links each header (path from the repository root) into <tree>, at the
#   same path.
function(_zor_link_headers tree)
  foreach(header IN LISTS ARGN)
    set(source ${PROJECT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "public header ${header} does not exist")
    endif()
    get_filename_component(dir ${tree}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${source} ${tree}/${header} SYMBOLIC)
  endforeach()
endfunction()

# zor_public_headers(<set> HEADERS <header>... [USES <set>...])
#   The INTERFACE target <set>: an include tree with exactly HEADERS (paths
#   from the repository root), and the sets those headers include (USES).
function(zor_public_headers set)
  cmake_parse_arguments(ARG "" "" "HEADERS;USES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_HEADERS)
    message(FATAL_ERROR "zor_public_headers(${set} HEADERS <header>... [USES <set>...])")
  endif()
  set(tree ${ZOR_HEADER_TREES}/public/${set})
  _zor_link_headers(${tree} ${ARG_HEADERS})
  add_library(${set} INTERFACE)
  target_include_directories(${set} INTERFACE ${tree})
  target_link_libraries(${set} INTERFACE ${ARG_USES})
  set_property(GLOBAL PROPERTY ZOR_PUBLIC_HEADERS_${set} ${ARG_HEADERS})
endfunction()

# zor_public_header_list(<set> <out>): the headers of <set>.
function(zor_public_header_list set out)
  get_property(headers GLOBAL PROPERTY ZOR_PUBLIC_HEADERS_${set})
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# _zor_component_tree(<folder> <out>): an include tree holding one link,
# <folder> (from the repository root), to the whole folder.
function(_zor_component_tree folder out)
  string(REPLACE "/" "." name ${folder})
  set(tree ${ZOR_HEADER_TREES}/component/${name})
  if(NOT EXISTS ${tree}/${folder})
    get_filename_component(dir ${tree}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${tree}/${folder} SYMBOLIC)
  endif()
  set(${out} ${tree} PARENT_SCOPE)
endfunction()

# zor_component(<folder>)
#   Called by a component's CMakeLists.txt: the targets of this folder and
#   those below it may include every header under <folder>.
function(zor_component folder)
  _zor_component_tree(${folder} tree)
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY INCLUDE_DIRECTORIES ${tree})
endfunction()

# zor_component_target(<target> <folder>)
#   The same for one target defined elsewhere (a deferred call, a target
#   of the top folder).
function(zor_component_target target folder)
  _zor_component_tree(${folder} tree)
  target_include_directories(${target} PRIVATE ${tree})
endfunction()

# zor_sdk_header_tree()
#   The headers of every set in ZOR_SDK_HEADER_SETS in one tree,
#   ZOR_INCLUDE_DIR: what an algorithm sees, in the tree as installed.
function(zor_sdk_header_tree)
  foreach(set IN LISTS ZOR_SDK_HEADER_SETS)
    zor_public_header_list(${set} headers)
    _zor_link_headers(${ZOR_HEADER_TREES}/sdk ${headers})
  endforeach()
endfunction()

# Once the tree is read: no target may put the repository root, or a
# component's folder itself, on its include path, which would open every
# header below it again.
function(_zor_check_include_paths)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      set(paths "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(own ${target} INCLUDE_DIRECTORIES)
        list(APPEND paths ${own})
      endif()
      get_target_property(public ${target} INTERFACE_INCLUDE_DIRECTORIES)
      list(APPEND paths ${public})
      foreach(path IN LISTS paths)
        string(REGEX REPLACE "/$" "" path "${path}")
        if(path STREQUAL PROJECT_SOURCE_DIR OR path MATCHES "^${PROJECT_SOURCE_DIR}/[^/]+$")
          message(FATAL_ERROR "${target} (${folder}) has ${path} on its include path, which opens "
            "every header below it: a target sees its own folder through zor_component() and "
            "other folders' public headers through the sets it links (docs/layout.md)")
        endif()
      endforeach()
    endforeach()
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
  endwhile()
endfunction()
# Queued from a deferred call, so that it runs after every other deferred
# call, targets they define included.
function(_zor_check_include_paths_last)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zor_check_include_paths)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zor_check_include_paths_last)
