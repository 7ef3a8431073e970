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
foreach(f bin/keldra-keys lib/keldra/plugin/keldra.so share/doc/keldra/README.md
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
if(NOT out MATCHES "plugin: ${root}/bin/../lib/keldra/plugin/keldra.so")
  message(FATAL_ERROR "the installed tool did not load the installed plugin:\n${out}")
endif()
message(STATUS "${out}")
