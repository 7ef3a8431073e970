# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a staging root of its own, in a new temporary
# folder ($TMPDIR, else /tmp), and runs the installed keldra-keys check,
# which must find and load the installed keldra.so. The folder goes at the
# end, failed or not.
execute_process(COMMAND mktemp -d -t keldra-install-XXXXXX
                OUTPUT_VARIABLE STAGE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE made)
if(NOT made EQUAL 0 OR STAGE STREQUAL "")
  message(FATAL_ERROR "can't make a temporary folder to stage into")
endif()
macro(fail text)
  file(REMOVE_RECURSE ${STAGE})
  message(FATAL_ERROR "${text}")
endmacro()

set(ENV{DESTDIR} ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix /opt/keldra
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  fail("cmake --install failed")
endif()
set(root ${STAGE}/opt/keldra)
foreach(f bin/keldra-keys ${PLUGIN_DIR}/keldra.so share/doc/keldra/README.md
          share/doc/keldra/examples/keys.enc)
  if(NOT EXISTS ${root}/${f})
    fail("not installed: ${f}")
  endif()
endforeach()
# The README installed is for the package's users: how to build and test
# stays with the source.
file(READ ${root}/share/doc/keldra/README.md readme)
foreach(builders "scripts/test" "scripts/package" "## Layout")
  string(FIND "${readme}" "${builders}" at)
  if(NOT at EQUAL -1)
    fail("the installed README has what belongs to the source: ${builders}")
  endif()
endforeach()
execute_process(
  COMMAND ${root}/bin/keldra-keys check
          --filename ${root}/share/doc/keldra/examples/keys.enc
          --filekey FILE:${root}/share/doc/keldra/examples/keys.filekey
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("installed check failed (${status}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "plugin: ${root}/${PLUGIN_DIR}/keldra.so")
  fail("the installed tool did not load the installed plugin:\n${out}")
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
    fail("the installed tool names ${built}")
  endif()
endforeach()
file(REMOVE ${root}/${PLUGIN_DIR}/keldra.so)
execute_process(
  COMMAND ${root}/bin/keldra-keys check
          --filename ${root}/share/doc/keldra/examples/keys.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "there is no keldra.so at '${root}/${PLUGIN_DIR}/keldra.so'")
  fail("without its plugin the installed tool said (${status}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${STAGE})
