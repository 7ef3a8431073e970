# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# The README as installed, for the users of an installed Keldra: the
# source's README without what is for those who build and test it (each
# part between "<!-- source only -->" and "<!-- end source only -->").
# Run as cmake -DIN=README.md -DOUT=FILE -P KeldraUserReadme.cmake.
cmake_minimum_required(VERSION 3.20)
file(READ ${IN} text)
set(begin "<!-- source only -->\n")
set(end "<!-- end source only -->\n")
string(LENGTH "${end}" end_length)
while(TRUE)
  string(FIND "${text}" "${begin}" from)
  if(from EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${text}" ${from} -1 rest)
  string(FIND "${rest}" "${end}" to)
  if(to EQUAL -1)
    message(FATAL_ERROR "${IN}: a part for the source only is not closed")
  endif()
  math(EXPR after "${from} + ${to} + ${end_length}")
  string(SUBSTRING "${text}" 0 ${from} head)
  string(SUBSTRING "${text}" ${after} -1 tail)
  set(text "${head}${tail}")
endwhile()
file(WRITE ${OUT} "${text}")
