// SPDX-License-Identifier: MIT
// bench_time: runs a program once and prints its wall time in seconds, its
// peak resident memory in KiB (from wait4, as /usr/bin/time -v reports) and
// its CPU time (user + system) in seconds.
//
//   bench_time [-s] [-C DIR] [-i LINE] [-o FILE] -- PROGRAM [ARGS...]
//     -s       run it in a new session: no controlling terminal, so a program
//              that waits for a key at a terminal finds none
//     -C DIR   working folder
//     -i LINE  standard input is LINE and a newline from a pipe, then its end
//              (as `printf 'LINE\n' | PROGRAM`); without -i, /dev/null
//     -o FILE  standard output to FILE; without -o, /dev/null
// Exits 1 when the program fails (nonzero status or a signal).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int usage() {
  std::fprintf(stderr, "usage: bench_time [-s] [-C DIR] [-i LINE] [-o FILE] -- PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool new_session = false;
  const char* folder = nullptr;
  const char* line = nullptr;
  const char* output = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-s") {
      new_session = true;
    } else if ((a == "-C" || a == "-i" || a == "-o") && i + 1 < argc) {
      (a == "-C" ? folder : a == "-i" ? line : output) = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  char** command = argv + i;

  int input_pipe[2] = {-1, -1};
  if (line != nullptr && pipe(input_pipe) != 0) {
    std::perror("bench_time: pipe");
    return 1;
  }
  const double start = now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bench_time: fork");
    return 1;
  }
  if (child == 0) {
    if (new_session) setsid();
    const int in = line != nullptr ? input_pipe[0] : open("/dev/null", O_RDONLY);
    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
    if (line != nullptr) {
      close(input_pipe[0]);
      close(input_pipe[1]);
    }
    if (folder != nullptr && chdir(folder) != 0) _exit(126);
    execvp(command[0], command);
    _exit(127);
  }
  if (line != nullptr) {
    close(input_pipe[0]);
    const std::string text = std::string(line) + "\n";  // far below a pipe's capacity
    if (write(input_pipe[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror("bench_time: write");
    }
    close(input_pipe[1]);
  }
  int status = 0;
  rusage usage_of_child{};
  if (wait4(child, &status, 0, &usage_of_child) != child) {
    std::perror("bench_time: wait4");
    return 1;
  }
  const double seconds = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_time: %s failed (status %d)\n", command[0], status);
    return 1;
  }
  const double cpu = static_cast<double>(usage_of_child.ru_utime.tv_sec + usage_of_child.ru_stime.tv_sec) +
                     static_cast<double>(usage_of_child.ru_utime.tv_usec + usage_of_child.ru_stime.tv_usec) * 1e-6;
  std::printf("%.6f %ld %.6f\n", seconds, usage_of_child.ru_maxrss, cpu);
  return 0;
}
