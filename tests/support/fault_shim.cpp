// SPDX-License-Identifier: MIT
// A preload library for the tests: it makes chosen system calls of the
// program it is loaded into fail, so a test can show what the tool says and
// leaves on disk when the file system lets it down. Nothing but the tests
// loads it (LD_PRELOAD); the tool itself knows nothing of it.
//
// VANTOREL_FAULTS holds faults separated by ';', each "call:errno:nth:path":
//   call   open, close, fstat, lstat, unlink, ftruncate, flock or write
//   errno  the error number the failed call reports
//   nth    which of the matching calls fails, from 1; 0 for every one
//   path   the name exactly as the program passes it to open, lstat or
//          unlink; calls on a descriptor match the descriptors opened under
//          that name. "*" matches every name and descriptor.
// A failed close still closes the descriptor, as Linux does; every other
// failed call does nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFaults = 8;
constexpr int kMaxWatchedFds = 1024;
constexpr size_t kMaxPath = 512;

struct Fault {
  char call[16];
  int error;
  long nth;
  long seen;
  char path[kMaxPath];
};

Fault g_faults[kMaxFaults];
int g_fault_count = 0;
bool g_parsed = false;
// For each descriptor, a bit per fault whose name it was opened under.
unsigned g_watched[kMaxWatchedFds];

// Copies the text up to the next ':' into out; false if it does not fit.
bool take_field(const char*& at, char* out, size_t size) {
  size_t length = 0;
  while (at[length] != '\0' && at[length] != ':' && at[length] != ';') ++length;
  if (length + 1 > size) return false;
  std::memcpy(out, at, length);
  out[length] = '\0';
  at += length;
  if (*at == ':') ++at;
  return true;
}

void parse() {
  if (g_parsed) return;
  g_parsed = true;
  const char* at = std::getenv("VANTOREL_FAULTS");
  while (at != nullptr && *at != '\0' && g_fault_count < kMaxFaults) {
    Fault& f = g_faults[g_fault_count];
    char number[32];
    if (!take_field(at, f.call, sizeof f.call) || !take_field(at, number, sizeof number)) return;
    f.error = std::atoi(number);
    if (!take_field(at, number, sizeof number)) return;
    f.nth = std::atol(number);
    // The name runs to the next ';' and may hold ':'.
    size_t length = 0;
    while (at[length] != '\0' && at[length] != ';') ++length;
    if (length + 1 > sizeof f.path) return;
    std::memcpy(f.path, at, length);
    f.path[length] = '\0';
    at += length;
    if (*at == ';') ++at;
    ++g_fault_count;
  }
}

// True (and the error to report in error) when this call is the one to fail.
bool hit(Fault& f, int& error) {
  ++f.seen;
  if (f.nth != 0 && f.seen != f.nth) return false;
  error = f.error;
  return true;
}

bool fails_on_path(const char* call, const char* path, int& error) {
  parse();
  bool fails = false;
  for (int i = 0; i < g_fault_count; ++i) {
    Fault& f = g_faults[i];
    if (std::strcmp(f.call, call) != 0) continue;
    if (std::strcmp(f.path, "*") != 0 && (path == nullptr || std::strcmp(f.path, path) != 0)) continue;
    if (hit(f, error)) fails = true;
  }
  return fails;
}

bool fails_on_fd(const char* call, int fd, int& error) {
  parse();
  bool fails = false;
  for (int i = 0; i < g_fault_count; ++i) {
    Fault& f = g_faults[i];
    if (std::strcmp(f.call, call) != 0) continue;
    const bool watched = fd >= 0 && fd < kMaxWatchedFds && (g_watched[fd] & (1u << i)) != 0;
    if (std::strcmp(f.path, "*") != 0 && !watched) continue;
    if (hit(f, error)) fails = true;
  }
  return fails;
}

void watch(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxWatchedFds) return;
  g_watched[fd] = 0;
  for (int i = 0; i < g_fault_count; ++i) {
    if (std::strcmp(g_faults[i].path, path) == 0) g_watched[fd] |= 1u << i;
  }
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// The mode argument open takes with O_CREAT or O_TMPFILE.
mode_t mode_argument(int flags, va_list arguments) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

int open_watched(const char* path, int flags, mode_t mode) {
  int error = 0;
  if (fails_on_path("open", path, error)) return fail_with(error);
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  const int fd = real(path, flags, mode);
  if (fd >= 0) watch(fd, path);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_watched(path, flags, mode);
}

// A fortified build may call these instead of open: Clang's fortified
// headers (glibc 2.40 and later) make every two-argument open __open_2, and
// a 32-bit build with large files calls the 64 forms.
int __open_2(const char* path, int flags) { return open_watched(path, flags, 0); }
int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_watched(path, flags, mode);
}
int __open64_2(const char* path, int flags) { return open_watched(path, flags, 0); }

int close(int fd) {
  int error = 0;
  const bool fails = fails_on_fd("close", fd, error);
  if (fd >= 0 && fd < kMaxWatchedFds) g_watched[fd] = 0;
  static const auto real = next<int (*)(int)>("close");
  const int result = real(fd);
  return fails ? fail_with(error) : result;
}

int fstat(int fd, struct stat* info) {
  int error = 0;
  if (fails_on_fd("fstat", fd, error)) return fail_with(error);
  static const auto real = next<int (*)(int, struct stat*)>("fstat");
  return real(fd, info);
}

int lstat(const char* path, struct stat* info) {
  int error = 0;
  if (fails_on_path("lstat", path, error)) return fail_with(error);
  static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return real(path, info);
}

int unlink(const char* path) {
  int error = 0;
  if (fails_on_path("unlink", path, error)) return fail_with(error);
  static const auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

int ftruncate(int fd, off_t length) {
  int error = 0;
  if (fails_on_fd("ftruncate", fd, error)) return fail_with(error);
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  return real(fd, length);
}

int flock(int fd, int operation) {
  int error = 0;
  if (fails_on_fd("flock", fd, error)) return fail_with(error);
  static const auto real = next<int (*)(int, int)>("flock");
  return real(fd, operation);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  int error = 0;
  if (fails_on_fd("write", fd, error)) return fail_with(error);
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, bytes, size);
}

}  // extern "C"
