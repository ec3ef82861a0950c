// Files opened for reading with other readers allowed and writers kept out:
// on Windows by the share mode "read" itself, elsewhere emulated. While such
// a file is open, CreateFileA refuses to create or truncate it (on POSIX
// checked by device and inode), and other processes see a shared advisory
// lock on it (POSIX) or are refused write access (Windows).
#pragma once

#include <cstdint>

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

// True when a file with this identity is open as a shared input.
bool is_open_shared_input(uint64_t device, uint64_t inode);
