# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# Reads each shipped binary, as built, for the hardening it must have: full
# RELRO (a GNU_RELRO segment and immediate binding), a stack that does not
# execute, a position independent executable, the stack protector and
# fortified calls in use, and, where the binary carries the compiler's
# record of its switches, stack clash and control-flow protection.
#   cmake -DBINARIES="a;b" -DEXECUTABLES="b" [-DFORTIFIED=ON] -P hardening_test.cmake
set(failures "")
# Fails the binary unless the text `found` matches `pattern`.
macro(require found pattern what)
  if(NOT "${${found}}" MATCHES "${pattern}")
    string(APPEND failures "\n  ${binary}: ${what}")
  endif()
endmacro()

foreach(binary ${BINARIES})
  execute_process(COMMAND readelf -lW ${binary} OUTPUT_VARIABLE segments)
  execute_process(COMMAND readelf -dW ${binary} OUTPUT_VARIABLE dynamic)
  execute_process(COMMAND readelf --dyn-syms -W ${binary} OUTPUT_VARIABLE symbols)
  execute_process(COMMAND readelf --debug-dump=info ${binary}
                  OUTPUT_VARIABLE info ERROR_QUIET)
  require(segments "GNU_RELRO" "no GNU_RELRO segment")
  require(dynamic "BIND_NOW|Flags: NOW" "no immediate binding (-z now)")
  require(segments "GNU_STACK[^\n]* RW  " "an executable stack")
  require(symbols "__stack_chk_fail" "no stack protector")
  if(FORTIFIED)
    require(symbols "__[a-z_]+_chk" "no fortified call")
  endif()
  # GCC records its switches in the debug information; clang does not.
  if(info MATCHES "DW_AT_producer[^\n]*GNU C")
    require(info "-fstack-protector-strong"
            "not built with -fstack-protector-strong")
    require(info "-fstack-clash-protection"
            "not built with -fstack-clash-protection")
    require(info "-fcf-protection" "not built with -fcf-protection")
  endif()
  list(FIND EXECUTABLES ${binary} is_executable)
  if(NOT is_executable EQUAL -1)
    require(dynamic "PIE" "not a position independent executable")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "hardening missing:${failures}")
endif()
message(STATUS "hardened: ${BINARIES}")
