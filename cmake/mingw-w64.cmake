# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 toolchain files: Debian's cross compilers for
# the triple set by the including file, libraries searched only in the
# target's own folders (and in VANTOREL_WINDOWS_DEPS, where the Windows builds
# of bzip2, liblzma and libdeflate go), and programs that need no DLL beside
# them.
set(CMAKE_SYSTEM_NAME Windows)
# The POSIX thread model: its C++ library has std::mutex (GoogleTest needs it),
# which the win32 model's lacks in GCC 12.
set(CMAKE_C_COMPILER ${VANTOREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTOREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTOREL_MINGW_TRIPLE}-windres)

# Passed on to the test projects CMake builds while it checks the compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOREL_MINGW_TRIPLE VANTOREL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VANTOREL_MINGW_TRIPLE} ${VANTOREL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz.a rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# The compiler's own runtime linked in, so vantorel.exe and Storm.dll run
# alone, without libstdc++, libgcc or winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
