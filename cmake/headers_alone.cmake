# SPDX-License-Identifier: MIT
# Each header compiles on its own, and twice over in one file: it includes
# what its declarations need and guards itself. One object file per header,
# built with the tests, so a header that leans on what its includer happened
# to include first fails the build, whatever the compiler's own headers pull
# in. Windows-only headers are left to the Windows build; the fuzz targets'
# to the fuzz build.
file(GLOB_RECURSE vantorel_headers RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/base/*.h ${PROJECT_SOURCE_DIR}/codec/*.h ${PROJECT_SOURCE_DIR}/mpq/*.h
  ${PROJECT_SOURCE_DIR}/archive/*.h ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/tool/*.h
  ${PROJECT_SOURCE_DIR}/writer/*.h ${PROJECT_SOURCE_DIR}/tests/*.h)
set(headers_alone_sources "")
foreach(header IN LISTS vantorel_headers)
  string(MAKE_C_IDENTIFIER "${header}" stem)
  set(source ${CMAKE_BINARY_DIR}/headers_alone/${stem}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n" @ONLY)
  list(APPEND headers_alone_sources ${source})
endforeach()
add_library(vantorel_headers_alone OBJECT ${headers_alone_sources})
target_include_directories(vantorel_headers_alone PRIVATE ${PROJECT_SOURCE_DIR})
# For the include paths of the libraries the headers name (zlib, GoogleTest).
target_link_libraries(vantorel_headers_alone PRIVATE vantorel_test_support vantorel_tool)
