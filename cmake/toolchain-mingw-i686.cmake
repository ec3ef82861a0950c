# SPDX-License-Identifier: MIT
# 32-bit Windows (i686), the only kind that can load a 32-bit Storm.dll:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
#         -DVANTOREL_WINDOWS_DEPS=/path/to/the/i686/dependencies
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VANTOREL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
