// SPDX-License-Identifier: MIT
// Files opened for reading with other readers allowed and writers kept out.
// Promise: while a file is open as a shared input, CreateFileA does not
// create or truncate it under any name, however many inputs are open.
// (Windows: the share mode "read"; POSIX: the rule below, and a shared
// advisory lock that other processes see.)
// Nothing here throws: running out of memory (for the POSIX rule's table of
// open inputs) is a failed open, as every other failure of these calls is.
#pragma once

#include <cstdint>
#ifndef _WIN32
#include <sys/types.h>
#endif

struct SharedInput {
#ifdef _WIN32
  void* handle = nullptr;  // the Win32 file handle; null while closed
#else
  int fd = -1;
#endif
  uint64_t size = 0;
};

// Opens path read-only. Returns false (and leaves input closed) on failure
// or when path is not a regular file.
bool open_shared_input(const char* path, SharedInput& input);

// Reads exactly out_size bytes at offset. Returns false on an I/O error or
// a short read.
bool read_shared_input(const SharedInput& input, uint64_t offset, void* out, uint64_t out_size);

void close_shared_input(SharedInput& input);

#ifndef _WIN32
// The rule on POSIX, its table private to shared_input.cpp: true while the
// file open at fd (under any name) is also open here as a shared input.
bool is_open_shared_input(int fd);

// The same rule for a file known by its identity, device and inode (both:
// files on two file systems may share an inode number).
bool is_open_shared_identity(dev_t device, ino_t inode);
#endif
