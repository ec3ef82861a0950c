# SPDX-License-Identifier: MIT
# The files made from the one version in project() and the release notes in
# packaging/debian/changelog, whose newest entry names that version (as the
# newest release of CHANGELOG.md does, with the same date): the
# manual page, with the version and the release date in its footer; for the
# .deb its changelog, signed off by VANTOREL_MAINTAINER, and its
# machine-readable copyright (the text of LICENSE); compressed as Debian
# wants them, gzip -9n, the same bytes on every build.
#
# Sets VANTOREL_RELEASE_DATE (YYYY-MM-DD), VANTOREL_RELEASE_EPOCH (the
# sign-off's time in seconds since 1970), VANTOREL_COPYRIGHT_LINE (LICENSE's
# "Copyright (c) YEAR HOLDER"), VANTOREL_COPYRIGHT_HOLDER (YEAR HOLDER) and
# VANTOREL_MANUAL_PAGE; off Windows also VANTOREL_MANUAL_PAGE_GZ,
# VANTOREL_CHANGELOG_GZ, VANTOREL_COPYRIGHT, and the target release_files
# that makes the compressed ones.

set(changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
file(STRINGS ${changelog} changelog_lines)
list(GET changelog_lines 0 newest_entry)
if(NOT newest_entry MATCHES "^vantorel \\(([^)]+)\\) ")
  message(FATAL_ERROR "${changelog}: the first line is not a Debian changelog entry: ${newest_entry}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${changelog}: the newest entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: "
                      "add an entry for ${PROJECT_VERSION} at the top")
endif()

# The release date: the newest entry's sign-off line, in RFC 5322 form.
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
    set(day ${CMAKE_MATCH_1})
    set(month_name ${CMAKE_MATCH_2})
    set(year ${CMAKE_MATCH_3})
    set(clock ${CMAKE_MATCH_4} ${CMAKE_MATCH_5} ${CMAKE_MATCH_6})
    set(zone ${CMAKE_MATCH_7} ${CMAKE_MATCH_8} ${CMAKE_MATCH_9})
    break()
  endif()
endforeach()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${month_name}" month_index)
if(NOT DEFINED year OR month_index EQUAL -1)
  message(FATAL_ERROR "${changelog}: the newest entry has no sign-off line with a date")
endif()
math(EXPR month "${month_index} + 1")

# The same moment in seconds since 1970 (UTC), the SOURCE_DATE_EPOCH to
# suggest where there is no commit to take it from: days since 1970-03-01
# counted in a year that starts in March, so the leap day comes last
# (years >= 1970 only).
set(march_year ${year})
set(march_month ${month})
if(month LESS_EQUAL 2)
  math(EXPR march_year "${year} - 1")
  math(EXPR march_month "${month} + 12")
endif()
math(EXPR days "365 * ${march_year} + ${march_year} / 4 - ${march_year} / 100 + ${march_year} / 400 + (153 * (${march_month} - 3) + 2) / 5 + ${day} - 1 - 719468")
list(GET clock 0 hours)
list(GET clock 1 minutes)
list(GET clock 2 seconds)
list(GET zone 0 zone_sign)
list(GET zone 1 zone_hours)
list(GET zone 2 zone_minutes)
math(EXPR VANTOREL_RELEASE_EPOCH "${days} * 86400 + ${hours} * 3600 + ${minutes} * 60 + ${seconds} - (${zone_sign}1) * (${zone_hours} * 3600 + ${zone_minutes} * 60)")
foreach(field IN ITEMS day month)
  string(LENGTH "${${field}}" digits)
  if(digits EQUAL 1)
    set(${field} 0${${field}})
  endif()
endforeach()
set(VANTOREL_RELEASE_DATE ${year}-${month}-${day})

# CHANGELOG.md, for users, names the same newest release: its first heading
# "## VERSION (YYYY-MM-DD)" (an "## Unreleased" one above it aside).
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md user_releases REGEX "^## [0-9]")
list(GET user_releases 0 newest_user_release)
if(NOT newest_user_release STREQUAL "## ${PROJECT_VERSION} (${VANTOREL_RELEASE_DATE})")
  message(FATAL_ERROR "CHANGELOG.md: the newest release is \"${newest_user_release}\", where ${changelog} "
                      "names ${PROJECT_VERSION} of ${VANTOREL_RELEASE_DATE}: give both the same newest release")
endif()

# The copyright line of LICENSE, for the Windows version resources.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VANTOREL_COPYRIGHT_LINE REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT VANTOREL_COPYRIGHT_LINE MATCHES "^Copyright \\(c\\) ([0-9-]+ .+)$")
  message(FATAL_ERROR "LICENSE: no line \"Copyright (c) YEAR HOLDER\"")
endif()
set(VANTOREL_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")

set(release_dir ${CMAKE_BINARY_DIR}/release)
set(VANTOREL_MANUAL_PAGE ${release_dir}/vantorel.1)
configure_file(${PROJECT_SOURCE_DIR}/man/vantorel.1.in ${VANTOREL_MANUAL_PAGE} @ONLY)
if(WIN32)
  return()
endif()

# The licence text as a copyright file holds it: from its first sentence on,
# each line indented by one space, an empty line as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" licence_start)
if(licence_start EQUAL -1)
  message(FATAL_ERROR "LICENSE: not the MIT licence text this build puts in the .deb's copyright file")
endif()
string(SUBSTRING "${licence}" ${licence_start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " VANTOREL_LICENCE_TEXT " ${licence}")
set(VANTOREL_COPYRIGHT ${release_dir}/copyright)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${VANTOREL_COPYRIGHT} @ONLY)
# Each entry is signed off by the maintainer; without an address the line
# would not parse at all, and this way lintian names the missing address.
set(VANTOREL_SIGN_OFF "${VANTOREL_MAINTAINER}")
if(NOT VANTOREL_MAINTAINER MATCHES "<[^<>@]+@[^<>@]+>$")
  message(STATUS "The .deb's maintainer has no address: set VANTOREL_MAINTAINER to \"Name <address>\"")
  string(APPEND VANTOREL_SIGN_OFF " <>")
endif()
configure_file(${changelog} ${release_dir}/changelog @ONLY)

find_program(VANTOREL_GZIP gzip REQUIRED)
set(VANTOREL_MANUAL_PAGE_GZ ${release_dir}/vantorel.1.gz)
set(VANTOREL_CHANGELOG_GZ ${release_dir}/changelog.gz)
foreach(file IN ITEMS ${VANTOREL_MANUAL_PAGE} ${release_dir}/changelog)
  # No name or time in the gzip header.
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${VANTOREL_GZIP} -9nkf ${file}
    DEPENDS ${file}
    VERBATIM)
endforeach()
add_custom_target(release_files ALL DEPENDS ${VANTOREL_MANUAL_PAGE_GZ} ${VANTOREL_CHANGELOG_GZ})
