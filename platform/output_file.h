// SPDX-License-Identifier: MIT
// The output file calls. On Windows the real Win32 calls serve; elsewhere
// these give them their POSIX meaning: write only, create or truncate, mode
// 0666 less the umask, and only ever a regular file: a link (never followed),
// FIFO, device, socket or folder at the name is refused and left as it was.
// Share mode 0 is emulated: a file open here as an input (shared_input.h) or
// locked by another process is refused, and the output holds an exclusive
// advisory lock. WriteFile writes everything or fails. SetFilePointer (from
// the start only) and SetEndOfFile cut the output through its handle.
// CloseHandle reports what close reports: a write lost at close (NFS, a
// quota) is a failure. DeleteFileA removes a name only while it is still the
// regular file CreateFileA made there.
// Like the Win32 calls they stand for, these never throw: running out of
// memory (for the table of outputs made) is a failed call.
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
#include <cstddef>
#include <cstdint>

using HANDLE = void*;
using DWORD = uint32_t;
using BOOL = int;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode,
                   void* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write,
               DWORD* bytes_written, void* overlapped);
DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distance_high, DWORD move_method);
BOOL SetEndOfFile(HANDLE file);
BOOL CloseHandle(HANDLE object);
BOOL DeleteFileA(const char* file_name);

// WriteFile's loop with its chunk size given (WriteFile's is 1 GiB), so that
// a write of a few MiB can cross chunks in a test.
BOOL write_in_chunks(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
                     size_t chunk_max);
#endif
