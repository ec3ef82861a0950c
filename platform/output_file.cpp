// CreateFileA, WriteFile, CloseHandle and DeleteFileA on POSIX, for the one
// use the tool makes of them: a write-only output created or truncated, with
// share mode 0 emulated by the input registry and an exclusive flock.
#ifndef _WIN32

#include "platform/output_file.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/shared_input.h"

namespace {

// The name may appear or vanish between the two opens; a few rounds settle it.
constexpr int kOpenAttempts = 4;
constexpr size_t kWriteChunkMax = 1u << 30;

HANDLE fd_to_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

int handle_to_fd(HANDLE handle) {
  const intptr_t value = reinterpret_cast<intptr_t>(handle);
  return value >= 0 && value <= INT32_MAX ? static_cast<int>(value) : -1;
}

void discard(int fd, const char* file_name, bool created) {
  close(fd);
  if (created) unlink(file_name);
}

bool clear_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// Share mode 0 on an opened name: refuses a file this process reads as an
// input (extracting onto the open archive) or one another process holds,
// before anything is truncated. Then empties a regular file; devices stay.
bool claim_output(int fd) {
  struct stat info;
  if (!clear_nonblocking(fd) || fstat(fd, &info) != 0) return false;
  if (is_open_shared_input(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino))) {
    errno = EBUSY;
    return false;
  }
  // Where the file system has no flock the output simply goes unlocked.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  return !S_ISREG(info.st_mode) || info.st_size == 0 || ftruncate(fd, 0) == 0;
}

// O_NONBLOCK so that a FIFO without a reader fails instead of hanging.
int open_output(const char* file_name, bool& created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(file_name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      created = false;
      return fd;
    }
    if (errno != ENOENT) return -1;
  }
  return -1;
}

}  // namespace

HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode,
                   void* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
  (void)security_attributes;
  (void)flags_and_attributes;
  // Only the tool's own call is given a meaning; anything else is refused
  // rather than quietly done differently.
  if (file_name == nullptr || desired_access != GENERIC_WRITE || share_mode != 0 ||
      creation_disposition != CREATE_ALWAYS || template_file != nullptr) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  bool created = false;
  const int fd = open_output(file_name, created);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  if (!claim_output(fd)) {
    const int error = errno;
    discard(fd, file_name, created);
    errno = error;
    return INVALID_HANDLE_VALUE;
  }
  return fd_to_handle(fd);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               void* overlapped) {
  (void)overlapped;
  if (bytes_written != nullptr) *bytes_written = 0;
  const int fd = handle_to_fd(file);
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t left = bytes_to_write;
  while (left > 0) {
    const size_t chunk = left < kWriteChunkMax ? left : kWriteChunkMax;
    const ssize_t written = write(fd, bytes, chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return 0;
    }
    bytes += written;
    left -= static_cast<size_t>(written);
    if (bytes_written != nullptr) *bytes_written += static_cast<DWORD>(written);
  }
  return 1;
}

BOOL CloseHandle(HANDLE object) {
  const int fd = handle_to_fd(object);
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  // Linux closes the descriptor even when close reports EINTR.
  return close(fd) == 0 || errno == EINTR ? 1 : 0;
}

BOOL DeleteFileA(const char* file_name) {
  return file_name != nullptr && unlink(file_name) == 0 ? 1 : 0;
}

#endif
