# SPDX-License-Identifier: MIT
# cmake -P, with SOURCE (the project's folder): the .deb's default
# maintainer for each setting of DEBFULLNAME and DEBEMAIL.
cmake_minimum_required(VERSION 3.20)
include(${SOURCE}/cmake/packages_maintainer.cmake)
function(set_or_unset variable value)
  if(value STREQUAL "unset")
    unset(ENV{${variable}})
  else()
    set(ENV{${variable}} "${value}")
  endif()
endfunction()

set(cases
  "unset|unset|The Vantorel developers"
  "|   |The Vantorel developers"
  "Ana Packager|ana@example.org|Ana Packager <ana@example.org>"
  "unset|ana@example.org|The Vantorel developers <ana@example.org>"
  "unset|Ana Packager <ana@example.org>|Ana Packager <ana@example.org>"
  "Ana P.|Ana Packager <ana@example.org>|Ana P. <ana@example.org>"
  "Ana Packager|unset|Ana Packager"
  "Ana Packager|not an address|Ana Packager")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 email)
  list(GET fields 2 wanted)
  set_or_unset(DEBFULLNAME "${name}")
  set_or_unset(DEBEMAIL "${email}")
  vantorel_default_maintainer(got)
  if(NOT got STREQUAL wanted)
    message(SEND_ERROR "DEBFULLNAME=${name} DEBEMAIL=${email}: \"${got}\", not \"${wanted}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures EQUAL 0)
  list(LENGTH cases count)
  message(STATUS "${count} cases: the default maintainer as wanted")
endif()
