# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# The hardening every binary is built with, as a distribution builds its
# security components: stack protector, _FORTIFY_SOURCE where the build
# optimises (unless the builder's flags set it), stack clash protection and
# control-flow protection where the compiler has them, full RELRO with
# immediate binding, and position independent executables. A test reads the
# built files to see each.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

function(keldra_harden_every_target)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
  add_compile_options(-fstack-protector-strong)
  check_cxx_compiler_flag(-fstack-clash-protection KELDRA_HAS_STACK_CLASH)
  if(KELDRA_HAS_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
  check_cxx_compiler_flag(-fcf-protection KELDRA_HAS_CF_PROTECTION)
  if(KELDRA_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  # Fortified calls need the optimiser; under a sanitizer they would hide
  # calls from its own checks. A builder whose flags set the level already
  # (a distribution's) keeps its own.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(builders_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} \
${CMAKE_C_FLAGS_${type}} ${CMAKE_CXX_FLAGS_${type}} $ENV{CPPFLAGS}")
  if(NOT KELDRA_INSTRUMENTED AND NOT builders_flags MATCHES "_FORTIFY_SOURCE")
    add_compile_options(
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
endfunction()
