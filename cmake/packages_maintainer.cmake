# SPDX-License-Identifier: MIT
# Who signs the .deb when VANTOREL_MAINTAINER is not given: the packager
# Debian's own tools know, from DEBFULLNAME and DEBEMAIL, as dch reads them
# (DEBEMAIL may hold "Name <address>" itself); without an address, the
# project's name alone, which lintian names as a missing address.
function(vantorel_default_maintainer out)
  set(name "$ENV{DEBFULLNAME}")
  set(email "$ENV{DEBEMAIL}")
  if(email MATCHES "^(.*[^ ]) *<([^<>]+)>$")
    if(name STREQUAL "")
      set(name "${CMAKE_MATCH_1}")
    endif()
    set(email "${CMAKE_MATCH_2}")
  endif()
  if(name STREQUAL "")
    set(name "The Vantorel developers")
  endif()
  if(email MATCHES "^[^<>@ ]+@[^<>@ ]+$")
    set(${out} "${name} <${email}>" PARENT_SCOPE)
  else()
    set(${out} "${name}" PARENT_SCOPE)
  endif()
endfunction()
