// SPDX-License-Identifier: MIT
// Read-only inputs that keep writers out. On Windows a "share read" open does
// it; on POSIX a shared advisory lock for other processes, and the table of
// open identities that CreateFileA consults before it truncates anything.
#include "platform/shared_input.h"

#include <cerrno>
#include <cstddef>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/checked.h"
#include "platform/system_call_chunk.h"

namespace {

#ifndef _WIN32

// The share rule's table: one node per open input (the same file may be open
// more than once), linked so that there is no limit on how many archives a
// caller holds. Used from one thread, like the rest of the tool.
struct OpenInput {
  int fd;
  dev_t device;
  ino_t inode;
  OpenInput* next;
};

OpenInput* g_open_inputs = nullptr;

bool register_input(int fd, const struct stat& info) {
  OpenInput* const entry = new (std::nothrow) OpenInput{fd, info.st_dev, info.st_ino, g_open_inputs};
  if (entry == nullptr) return false;
  g_open_inputs = entry;
  return true;
}

void unregister_input(int fd) {
  for (OpenInput** link = &g_open_inputs; *link != nullptr; link = &(*link)->next) {
    if ((*link)->fd == fd) {
      OpenInput* const gone = *link;
      *link = gone->next;
      delete gone;
      return;
    }
  }
}

#endif

void reset(SharedInput& input) {
#ifdef _WIN32
  input.handle = nullptr;
#else
  input.fd = -1;
#endif
  input.size = 0;
}

}  // namespace

#ifdef _WIN32

// Windows keeps writers out itself: with share mode "read", a later open for
// writing, the tool's own output over the same file included, is refused.
bool open_shared_input(const char* path, SharedInput& input) {
  reset(input);
  const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Disk files only: no console, pipe or device (a folder does not open at all).
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    CloseHandle(file);
    return false;
  }
  input.handle = file;
  input.size = static_cast<uint64_t>(size.QuadPart);
  return true;
}

// Positioned reads through the offsets of an OVERLAPPED, as pread does.
bool read_shared_input(const SharedInput& input, uint64_t offset, void* out, uint64_t out_size) {
  if (input.handle == nullptr || !base::fits_within(offset, out_size, input.size)) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  while (out_size > 0) {
    const uint64_t chunk = out_size < kLargestSystemCall ? out_size : kLargestSystemCall;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(input.handle, bytes, static_cast<DWORD>(chunk), &got, &at) || got == 0) return false;
    bytes += got;
    offset += got;
    out_size -= got;
  }
  return true;
}

void close_shared_input(SharedInput& input) {
  if (input.handle != nullptr) CloseHandle(input.handle);
  reset(input);
}

#else

bool open_shared_input(const char* path, SharedInput& input) {
  reset(input);
  // O_NONBLOCK: a FIFO without a writer is refused below instead of hanging here.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !register_input(fd, info)) {
    close(fd);
    return false;
  }
  // Advisory only, and not every file system has it: a failure changes nothing.
  (void)flock(fd, LOCK_SH | LOCK_NB);
  input.fd = fd;
  input.size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool read_shared_input(const SharedInput& input, uint64_t offset, void* out, uint64_t out_size) {
  if (input.fd < 0 || !base::fits_within(offset, out_size, input.size)) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  while (out_size > 0) {
    const uint64_t chunk = out_size < kLargestSystemCall ? out_size : kLargestSystemCall;
    const ssize_t got = pread(input.fd, bytes, static_cast<size_t>(chunk), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank under us
    bytes += got;
    offset += static_cast<uint64_t>(got);
    out_size -= static_cast<uint64_t>(got);
  }
  return true;
}

void close_shared_input(SharedInput& input) {
  if (input.fd >= 0) {
    unregister_input(input.fd);
    close(input.fd);
  }
  reset(input);
}

// A file whose identity cannot be told is taken for an open input: refused.
bool is_open_shared_input(int fd) {
  struct stat info;
  return fstat(fd, &info) != 0 || is_open_shared_identity(info.st_dev, info.st_ino);
}

bool is_open_shared_identity(dev_t device, ino_t inode) {
  for (const OpenInput* entry = g_open_inputs; entry != nullptr; entry = entry->next) {
    if (entry->device == device && entry->inode == inode) return true;
  }
  return false;
}

#endif
