# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# Each folder of the tree is one target, and a target sees the headers of a
# folder only when it links that folder's target: includes name the folder
# from the top ("core/key_store.h", "tools/change/file_transaction.h"), and
# each folder's include root, in the build tree, holds a link to that folder
# alone.
function(keldra_folder_includes target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "-" root_name ${folder})
  set(root ${PROJECT_BINARY_DIR}/include-roots/${root_name})
  if(NOT EXISTS ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
