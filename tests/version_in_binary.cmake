# SPDX-License-Identifier: MIT
# cmake -P, with TOOL (the built tool), VERSION (project()'s), STRIP (the
# strip program, may be empty) and COPY (where a stripped copy may go):
# the tool carries "@(#)vantorel VERSION" as one whole string, exactly once,
# where strings(1) and what(1) find it; so does a copy stripped as
# `cmake --install --strip` strips.
cmake_minimum_required(VERSION 3.20)
function(check_version binary)
  file(STRINGS "${binary}" found REGEX "@\\(#\\)")
  set(wanted "@(#)vantorel ${VERSION}")
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "${binary}: the @(#) strings are \"${found}\", not the one \"${wanted}\"")
  endif()
endfunction()

check_version("${TOOL}")
if(NOT STRIP STREQUAL "")
  file(REMOVE "${COPY}")
  execute_process(COMMAND "${STRIP}" --strip-all -o "${COPY}" "${TOOL}" COMMAND_ERROR_IS_FATAL ANY)
  check_version("${COPY}")
endif()
message(STATUS "${TOOL}: @(#)vantorel ${VERSION}, stripped too")
