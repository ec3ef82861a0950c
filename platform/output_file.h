// The output file calls. On Windows the real Win32 calls serve; elsewhere
// these give them their POSIX meaning: write only, create or truncate, mode
// 0666 less the umask. Share mode 0 is emulated: a file this process holds
// open as an input (see shared_input.h) or that another process has locked
// cannot be created over, and the output holds an exclusive advisory lock.
#pragma once

#ifdef _WIN32
// Only the calls themselves, and no min and max macros over the C++ library's.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstdint>

using HANDLE = void*;
using DWORD = uint32_t;
using BOOL = int;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD CREATE_ALWAYS = 2;

HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode,
                   void* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write,
               DWORD* bytes_written, void* overlapped);
BOOL CloseHandle(HANDLE object);
BOOL DeleteFileA(const char* file_name);
#endif
