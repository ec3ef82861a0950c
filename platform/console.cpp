// SPDX-License-Identifier: MIT
// Console output in pieces and unsigned decimals, and word input, straight on
// file descriptors 1 and 0. Output is unbuffered, so it is always flushed;
// input goes through a buffer of our own that nothing else reads from.
#include "platform/console.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/system_call_chunk.h"

namespace {

constexpr int kInputFd = 0;
constexpr int kOutputFd = 1;
constexpr size_t kInputBufferSize = 4096;

struct InputBuffer {
  unsigned char bytes[kInputBufferSize];
  size_t next = 0;
  size_t end = 0;
  bool finished = false;  // end of input or a read error: sticky, so no read waits twice
};

InputBuffer g_input;

#ifdef _WIN32

long raw_write(const void* data, size_t size) {
  return _write(kOutputFd, data, static_cast<unsigned>(size));
}

long raw_read(void* data, size_t size) {
  return _read(kInputFd, data, static_cast<unsigned>(size));
}

void prepare_console() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  // The texts carry their own \r\n; text mode would double the \r.
  _setmode(kOutputFd, _O_BINARY);
  _setmode(kInputFd, _O_BINARY);
}

#else

long raw_write(const void* data, size_t size) { return write(kOutputFd, data, size); }

long raw_read(void* data, size_t size) { return read(kInputFd, data, size); }

// A closed standard stream would otherwise be handed out again by open(), and
// console text would then land in the output file.
void occupy_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
  }
}

void prepare_console() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  // A reader that went away, or a file-size limit reached, must not end the
  // program: the write just fails, and the failure is reported.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  occupy_closed_standard_streams();
}

#endif

// Failures are ignored on purpose: the extraction goes on without a console.
void write_all(const char* data, size_t size) {
  prepare_console();
  while (size > 0) {
    const size_t chunk = size < kLargestSystemCall ? size : kLargestSystemCall;
    const long written = raw_write(data, chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

bool refill_input() {
  if (g_input.finished) return false;
  for (;;) {
    const long got = raw_read(g_input.bytes, sizeof g_input.bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      g_input.finished = true;
      return false;
    }
    g_input.next = 0;
    g_input.end = static_cast<size_t>(got);
    return true;
  }
}

// Looks at the next input byte without taking it; false at end of input.
bool peek_byte(unsigned char& byte) {
  if (g_input.next == g_input.end && !refill_input()) return false;
  byte = g_input.bytes[g_input.next];
  return true;
}

bool is_space(unsigned char byte) {
  return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == '\v' ||
         byte == '\f';
}

}  // namespace

void print_text(const char* text) { write_all(text, std::strlen(text)); }

void print_number(uint32_t value) {
  char digits[10];
  size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  write_all(digits + start, sizeof digits - start);
}

void flush_output() {
  // Nothing is held back: every piece was written when it was printed.
}

bool read_word(char* buffer, size_t max_chars) {
  flush_output();
  prepare_console();
  unsigned char byte = 0;
  for (;;) {
    if (!peek_byte(byte)) return false;
    if (!is_space(byte)) break;
    ++g_input.next;
  }

  size_t stored = 0;
  while (stored < max_chars && peek_byte(byte) && !is_space(byte)) {
    buffer[stored++] = static_cast<char>(byte);
    ++g_input.next;
  }
  buffer[stored] = '\0';
  return true;
}
