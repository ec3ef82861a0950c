// SPDX-License-Identifier: MIT
// CreateFileA, WriteFile, CloseHandle and DeleteFileA on POSIX, for the one
// use the tool makes of them: a write-only output created or truncated, with
// share mode 0 emulated by the shared-input rule and an exclusive flock.
#ifndef _WIN32

#include "platform/output_file.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/shared_input.h"
#include "platform/system_call_chunk.h"

namespace {

// The name may appear or vanish between the two opens; a few rounds settle it.
constexpr int kOpenAttempts = 4;

HANDLE fd_to_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

int handle_to_fd(HANDLE handle) {
  const intptr_t value = reinterpret_cast<intptr_t>(handle);
  return value >= 0 && value <= INT32_MAX ? static_cast<int>(value) : -1;
}

// The files CreateFileA created or truncated in this process, by name and
// identity: the only ones DeleteFileA removes. The name is kept as well, as
// the inode number of a file deleted meanwhile may come back on another.
// Linked, so there is no fixed limit; one thread, like the rest of the tool.
struct MadeOutput {
  dev_t device;
  ino_t inode;
  char* name;
  MadeOutput* next;
};

MadeOutput* g_made_outputs = nullptr;

bool same_file(const struct stat& info, dev_t device, ino_t inode) {
  return info.st_dev == device && info.st_ino == inode;
}

void free_entry(MadeOutput* entry) {
  delete[] entry->name;
  delete entry;
}

// Null when memory runs out.
MadeOutput* new_entry(const char* file_name, const struct stat& info) {
  const size_t length = std::strlen(file_name);
  char* const name = new (std::nothrow) char[length + 1];
  if (name == nullptr) return nullptr;
  std::memcpy(name, file_name, length + 1);
  MadeOutput* const entry = new (std::nothrow) MadeOutput{info.st_dev, info.st_ino, name, nullptr};
  if (entry == nullptr) delete[] name;
  return entry;
}

// Takes out the entry for file_name that matches (any entry for it, when
// match is null) and reports whether there was one.
bool drop_entry(const char* file_name, const struct stat* match) {
  for (MadeOutput** link = &g_made_outputs; *link != nullptr; link = &(*link)->next) {
    MadeOutput* const entry = *link;
    if (std::strcmp(entry->name, file_name) == 0 &&
        (match == nullptr || same_file(*match, entry->device, entry->inode))) {
      *link = entry->next;
      free_entry(entry);
      return true;
    }
  }
  return false;
}

// The name now stands for this file only.
void remember_output(MadeOutput* made) {
  while (drop_entry(made->name, nullptr)) {
  }
  made->next = g_made_outputs;
  g_made_outputs = made;
}

// True when file_name is still the regular file this process made there;
// its entry is then taken out.
bool forget_output_at(const char* file_name) {
  struct stat info;
  return lstat(file_name, &info) == 0 && S_ISREG(info.st_mode) && drop_entry(file_name, &info);
}

// What this process can make with O_EXCL: a regular file of its own with
// one name and no bytes.
bool is_bare_new_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_size == 0 && info.st_uid == geteuid();
}

// Removes a file this call just created and then refused, so that a refused
// output leaves nothing behind, unless the name meanwhile stands for
// something else. When the descriptor cannot say which file it is (fstat
// failing is often why the output was refused), O_EXCL still proved the
// name ours at the open; only a file that holds nothing could have been
// put in its place unseen, and that name was to be replaced anyway.
void discard(int fd, const char* file_name, bool created) {
  struct stat info;
  const bool known = created && fstat(fd, &info) == 0;
  close(fd);
  struct stat now;
  if (!created || lstat(file_name, &now) != 0) return;
  if (known ? same_file(now, info.st_dev, info.st_ino) : is_bare_new_file(now)) unlink(file_name);
}

bool clear_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// Share mode 0 on an opened name, before anything is truncated: only a
// regular file; not one this process reads as an input (extracting onto the
// open archive), nor one another process holds. Then it is remembered for
// DeleteFileA and emptied.
bool claim_output(int fd, const char* file_name) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EEXIST;
    return false;
  }
  if (is_open_shared_input(fd)) {
    errno = EBUSY;
    return false;
  }
  // Where the file system has no flock the output simply goes unlocked.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  // Allocated first, so that nothing can fail once the file is emptied.
  MadeOutput* const made = new_entry(file_name, info);
  if (made == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (!clear_nonblocking(fd) || (info.st_size != 0 && ftruncate(fd, 0) != 0)) {
    free_entry(made);
    return false;
  }
  remember_output(made);
  return true;
}

// What already stands at the name must be a regular file, and no link is
// followed: a link, FIFO, device, socket or folder there is refused without
// being opened (the fstat in claim_output settles a name swapped meanwhile).
// O_NONBLOCK so that even then a FIFO cannot hang the open.
int open_output(const char* file_name, bool& created) {
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = open(file_name, kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    struct stat info;
    if (lstat(file_name, &info) == 0 && !S_ISREG(info.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    fd = open(file_name, kFlags);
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
  if (!claim_output(fd, file_name)) {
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
  return write_in_chunks(file, buffer, bytes_to_write, bytes_written, kLargestSystemCall);
}

BOOL write_in_chunks(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
                     size_t chunk_max) {
  if (bytes_written != nullptr) *bytes_written = 0;
  const int fd = handle_to_fd(file);
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t left = bytes_to_write;
  while (left > 0) {
    const size_t chunk = left < chunk_max ? left : chunk_max;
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

// Only from the start: all the tool needs is to go back to 0.
DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distance_high, DWORD move_method) {
  const int fd = handle_to_fd(file);
  if (fd < 0) {
    errno = EBADF;
    return INVALID_SET_FILE_POINTER;
  }
  const int64_t high = distance_high != nullptr ? *distance_high : (distance < 0 ? -1 : 0);
  const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | static_cast<uint32_t>(distance));
  if (move_method != FILE_BEGIN || offset < 0) {
    errno = EINVAL;
    return INVALID_SET_FILE_POINTER;
  }
  const off_t at = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return INVALID_SET_FILE_POINTER;
  if (distance_high != nullptr) *distance_high = static_cast<int32_t>(static_cast<uint64_t>(at) >> 32);
  return static_cast<DWORD>(at);
}

// The file ends where the handle stands.
BOOL SetEndOfFile(HANDLE file) {
  const int fd = handle_to_fd(file);
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return 0;
  for (;;) {
    if (ftruncate(fd, at) == 0) return 1;
    if (errno != EINTR) return 0;
  }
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

// Only while the name is still the regular file CreateFileA made there: a
// link or another file that has taken its place is left alone.
BOOL DeleteFileA(const char* file_name) {
  if (file_name == nullptr || !forget_output_at(file_name)) {
    errno = EACCES;
    return 0;
  }
  return unlink(file_name) == 0 ? 1 : 0;
}

#endif
