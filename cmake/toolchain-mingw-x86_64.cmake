# SPDX-License-Identifier: MIT
# 64-bit Windows (x86_64); it loads only a 64-bit Storm.dll, such as our own.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
#         -DVANTOREL_WINDOWS_DEPS=/path/to/the/x86_64/dependencies
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VANTOREL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
