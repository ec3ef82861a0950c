// SPDX-License-Identifier: MIT
// bench_members: runs a program once per fixture member, as a user runs the
// tool on each (names on standard input, no terminal, in a folder of its
// own), and prints the summed wall time of the runs in seconds, the largest
// peak resident memory in KiB and the summed CPU time, like bench_time.
//
//   bench_members [-c] FIXTURES DIR -- PROGRAM [ARGS...]
//     every member of FIXTURES/MANIFEST.tsv whose name has no blank (the
//     tool reads single words); the input line is "FIXTURES/ARCHIVE NAME".
//     -c  check that each run left the member's output in DIR, of the
//         manifest's size (checked and removed outside the timing)
//   bench_members -n FIXTURES
//     prints how many members the runs above take, and runs nothing.
// Exits 1 when a run fails or a check does not hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "writer/manifest.h"

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  long peak_kib = 0;
};

bool run_once(char** command, const char* folder, const std::string& line, Run& run) {
  int input_pipe[2];
  if (pipe(input_pipe) != 0) return false;
  const double start = now();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    const int out = open("/dev/null", O_WRONLY);
    if (out < 0 || dup2(input_pipe[0], STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
    close(input_pipe[0]);
    close(input_pipe[1]);
    if (chdir(folder) != 0) _exit(126);
    execvp(command[0], command);
    _exit(127);
  }
  close(input_pipe[0]);
  // A program that reads nothing (/bin/true) may be gone before the line is
  // written: a closed pipe is its business, its exit status says how it went.
  const ssize_t sent = write(input_pipe[1], line.data(), line.size());
  const bool written = sent == static_cast<ssize_t>(line.size()) || (sent < 0 && errno == EPIPE);
  close(input_pipe[1]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return false;
  run.seconds += now() - start;
  run.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  run.peak_kib = std::max(run.peak_kib, usage.ru_maxrss);
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int usage() {
  std::fprintf(stderr, "usage: bench_members [-c] FIXTURES DIR -- PROGRAM [ARGS...]\n"
                       "       bench_members -n FIXTURES\n");
  return 2;
}

// The tool reads single words, so a name with a blank is not one to run.
bool runnable(const mpqtest::ManifestEntry& member) { return member.name.find(' ') == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a write to a child that has gone fails with EPIPE instead
  if (argc == 3 && std::string(argv[1]) == "-n") {
    const auto manifest = mpqtest::load_manifest(argv[2]);
    std::printf("%zu\n", static_cast<size_t>(std::count_if(manifest.begin(), manifest.end(), runnable)));
    return 0;
  }
  int i = 1;
  const bool check = i < argc && std::string(argv[i]) == "-c";
  if (check) ++i;
  if (argc - i < 4 || std::string(argv[i + 2]) != "--") return usage();
  const std::string fixtures = argv[i];
  const char* folder = argv[i + 1];
  char** command = argv + i + 3;

  Run run;
  size_t members = 0;
  for (const mpqtest::ManifestEntry& member : mpqtest::load_manifest(fixtures)) {
    if (!runnable(member)) continue;
    std::string output = std::string(folder) + "/" + member.name;
    std::replace(output.begin() + static_cast<std::ptrdiff_t>(std::string(folder).size()), output.end(), '\\', '_');
    if (!run_once(command, folder, fixtures + "/" + member.archive + " " + member.name + "\n", run)) {
      std::fprintf(stderr, "bench_members: %s failed on %s %s\n", command[0], member.archive.c_str(),
                   member.name.c_str());
      return 1;
    }
    if (check) {
      struct stat st{};
      if (stat(output.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != member.size) {
        std::fprintf(stderr, "bench_members: no output of the right size for %s %s\n", member.archive.c_str(),
                     member.name.c_str());
        return 1;
      }
      unlink(output.c_str());
    }
    ++members;
  }
  if (members == 0) {
    std::fprintf(stderr, "bench_members: no members in %s/MANIFEST.tsv\n", fixtures.c_str());
    return 1;
  }
  std::fprintf(stderr, "bench_members: %zu members\n", members);
  std::printf("%.6f %ld %.6f\n", run.seconds, run.peak_kib, run.cpu);
  return 0;
}
