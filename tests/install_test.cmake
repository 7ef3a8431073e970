# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a staging root and runs the installed keldra-keys
# check, which must find and load the installed keldra.so.
file(REMOVE_RECURSE ${STAGE})
set(ENV{DESTDIR} ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix /opt/keldra
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(root ${STAGE}/opt/keldra)
foreach(f bin/keldra-keys ${PLUGIN_DIR}/keldra.so share/doc/keldra/README.md
          share/doc/keldra/examples/keys.enc)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
execute_process(
  COMMAND ${root}/bin/keldra-keys check
          --filename ${root}/share/doc/keldra/examples/keys.enc
          --filekey FILE:${root}/share/doc/keldra/examples/keys.filekey
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installed check failed (${status}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "plugin: ${root}/${PLUGIN_DIR}/keldra.so")
  message(FATAL_ERROR "the installed tool did not load the installed plugin:\n${out}")
endif()
message(STATUS "${out}")

# No plugin of the build tree is named in the installed tool's data (an
# instrumented build names its sources there, which is no matter), and
# without an installed plugin it loads no other: it says where it looked.
execute_process(COMMAND readelf -p .rodata ${root}/bin/keldra-keys
                OUTPUT_VARIABLE rodata)
foreach(built ${BUILD}/keldra.so ${BUILD}/lib)
  string(FIND "${rodata}" "${built}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the installed tool names ${built}")
  endif()
endforeach()
file(REMOVE ${root}/${PLUGIN_DIR}/keldra.so)
execute_process(
  COMMAND ${root}/bin/keldra-keys check
          --filename ${root}/share/doc/keldra/examples/keys.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "there is no keldra.so at '${root}/${PLUGIN_DIR}/keldra.so'")
  message(FATAL_ERROR "without its plugin the installed tool said (${status}):\n${out}\n${err}")
endif()
