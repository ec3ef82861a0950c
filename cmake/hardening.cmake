# SPDX-License-Identifier: MIT
# Built the way Debian builds its packages (dpkg-buildflags, hardening=+all):
# fortified libc calls where the code is optimised, a stack protector,
# relocations read-only and bound at start, position-independent programs;
# and no folder names in what is compiled, so two clones of one commit in
# different folders build the same bytes. GCC and Clang only. The sanitizer
# and fuzz builds keep their own instrumentation instead.
#
# Sets VANTOREL_STATIC_LINK: the option that links a program fully
# statically, -static-pie where the toolchain makes one, else -static.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

set(VANTOREL_STATIC_LINK -static)
if(VANTOREL_SANITIZE OR VANTOREL_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

# The clone and the build folder both mapped to ".". The compiler compares a
# prefix as a string, not folder by folder, and tries the map given last
# first: the longer one goes last; a build folder inside the clone keeps the
# clone's map only, since its own name could begin a source folder's ("b" of
# "base"), and shows as ./build (the same in any clone).
string(FIND "${CMAKE_BINARY_DIR}/" "${PROJECT_SOURCE_DIR}/" binary_in_source)
string(LENGTH "${PROJECT_SOURCE_DIR}" source_length)
string(LENGTH "${CMAKE_BINARY_DIR}" binary_length)
if(binary_in_source EQUAL 0)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
elseif(source_length LESS binary_length)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
else()
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=. -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()
add_compile_options(-Wformat -Werror=format-security -Wdate-time)

# mingw-w64's stack protector and fortified calls need its libssp beside the
# program; a Windows build keeps to the reproducible paths above, and its
# linker stamps no time into a program or a DLL's export table.
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
  return()
endif()
add_compile_options(-fstack-protector-strong)
# glibc fortifies only optimised code, and warns otherwise. Some compilers
# predefine it at another level: ours replaces theirs.
set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
add_compile_options($<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro,-z,now)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)

set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" VANTOREL_HAS_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(VANTOREL_HAS_STATIC_PIE)
  set(VANTOREL_STATIC_LINK -static-pie)
endif()
