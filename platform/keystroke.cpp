// SPDX-License-Identifier: MIT
// The final single keystroke on POSIX: one byte from the terminal in raw
// mode, without echo, with the terminal's settings restored afterwards.
// On Windows the console runtime's own _getch serves.
#ifndef _WIN32

#include "platform/keystroke.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

// Standard input when it is a terminal, else the controlling terminal; -1
// when there is none, so the caller never waits for a key nobody can press.
int open_terminal(bool& opened) {
  opened = false;
  if (isatty(STDIN_FILENO)) return STDIN_FILENO;
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) opened = true;
  return fd;
}

bool set_terminal(int fd, const termios& settings) {
  for (;;) {
    if (tcsetattr(fd, TCSANOW, &settings) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Key presses, not lines; Ctrl-C is a key too, as on the Windows console.
// TCSANOW keeps a key pressed before the switch.
termios raw_settings(const termios& saved) {
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

int read_key(int fd) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = read(fd, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;  // end of input, hang-up or I/O error
  }
}

}  // namespace

int _getch() {
  flush_output();
  bool opened = false;
  const int fd = open_terminal(opened);
  if (fd < 0) return -1;

  int key = -1;
  termios saved{};
  if (tcgetattr(fd, &saved) == 0 && set_terminal(fd, raw_settings(saved))) {
    key = read_key(fd);
    // The rest of a multi-byte key (an arrow, a function key) is no longer wanted.
    tcflush(fd, TCIFLUSH);
    set_terminal(fd, saved);
  }
  if (opened) close(fd);
  return key;
}

#endif
