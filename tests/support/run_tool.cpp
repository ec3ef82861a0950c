// SPDX-License-Identifier: MIT
// fork, setsid and exec with three pipes pumped by one poll loop, so neither
// side can block the other however much is written; a deadline ends it all.
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace mpqtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChildSetupFailed = 126;
constexpr int kExecFailed = 127;
constexpr auto kReapStep = std::chrono::milliseconds(5);

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Only async-signal-safe calls: the test process may have other threads.
void child_message(const char* what) {
  const size_t length = std::strlen(what);
  if (write(STDERR_FILENO, what, length) < 0) {
  }
}

// Lowers the soft limit only, never above the hard one.
bool limit_file_size(uint64_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  const rlim_t wanted = static_cast<rlim_t>(bytes);
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max ? wanted : limit.rlim_max;
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

[[noreturn]] void run_child(const RunRequest& request, char* const* argv, char* const* envp, int in_read,
                            int out_write, int err_write) {
  // A user's program starts with no signal blocked and SIGPIPE and SIGXFSZ at
  // their defaults, whatever this test process set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGPIPE, &default_action, nullptr);
  sigaction(SIGXFSZ, &default_action, nullptr);
  if (request.file_size_limit && !limit_file_size(*request.file_size_limit)) {
    child_message("run_tool: cannot set the file-size limit\n");
    _exit(kChildSetupFailed);
  }

  setsid();  // no controlling terminal from here on

  // Lifted above 2 first, so no pipe end can be overwritten by another's dup2
  // (the test process may itself have run with a standard stream closed).
  const int in_fd = fcntl(in_read, F_DUPFD_CLOEXEC, 3);
  const int out_fd = fcntl(out_write, F_DUPFD_CLOEXEC, 3);
  const int err_fd = fcntl(err_write, F_DUPFD_CLOEXEC, 3);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, STDIN_FILENO) < 0 ||
      dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
    _exit(kChildSetupFailed);
  }
  if (chdir(request.folder.c_str()) != 0) {
    child_message("run_tool: cannot enter the working folder\n");
    _exit(kChildSetupFailed);
  }
  execve(request.program.c_str(), argv, envp);
  child_message("run_tool: cannot start the program\n");
  _exit(kExecFailed);
}

// Reads what is there; false once the pipe has ended or failed.
bool drain(int fd, std::string& into, size_t limit) {
  char buffer[65536];
  while (into.size() < limit) {
    const size_t want = std::min(sizeof buffer, limit - into.size());
    const ssize_t got = read(fd, buffer, want);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;  // limit reached: the caller closes its end
}

// Writes what fits; false once all is written or the reader has gone.
bool feed(int fd, const std::string& input, size_t& sent) {
  while (sent < input.size()) {
    const ssize_t put = write(fd, input.data() + sent, input.size() - sent);
    if (put > 0) {
      sent += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

// Waits for the child until the deadline, then kills its whole group.
void reap(pid_t pid, Clock::time_point deadline, RunResult& result) {
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.failure = "waitpid failed";
      return;
    }
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);  // setsid made the child its group's leader
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    poll(nullptr, 0, static_cast<int>(kReapStep.count()));
  }
  if (WIFEXITED(status)) {
    result.exited = !result.timed_out;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

// A write to the input pipe after the child has gone raises SIGPIPE; it is
// blocked in this thread for the run and any pending one is taken back, so
// the test process keeps its own disposition.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&saved_, SIGPIPE) == 0) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec now{0, 0};
      sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

RunResult run_tool(const RunRequest& request) {
  RunResult result;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(request.deadline_seconds);
  SigpipeBlocked sigpipe_blocked;

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    result.failure = "pipe2 failed";
    return result;
  }

  std::string program = request.program;
  char* const argv[] = {program.data(), nullptr};
  // Made before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> added = request.environment;
  std::vector<char*> envp;
  // An added variable replaces the inherited one of its name: with both,
  // getenv would find the inherited one first.
  const auto added_name = [&added](const char* entry) {
    const std::string_view inherited(entry);
    const std::string_view name = inherited.substr(0, inherited.find('='));
    return std::any_of(added.begin(), added.end(), [name](const std::string& a) {
      return std::string_view(a).substr(0, a.find('=')) == name;
    });
  };
  for (char** at = environ; *at != nullptr; ++at) {
    if (!added_name(*at)) envp.push_back(*at);
  }
  for (std::string& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) run_child(request, argv, envp.data(), in_pipe[0], out_pipe[1], err_pipe[1]);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  if (pid < 0) {
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);
    result.failure = "fork failed";
    return result;
  }

  const size_t output_limit = request.close_output_after.value_or(SIZE_MAX);
  size_t sent = 0;
  for (int fd : {in_fd, out_fd, err_fd}) set_nonblocking(fd);
  if (request.input.empty()) close_fd(in_fd);
  if (output_limit == 0) close_fd(out_fd);

  while ((in_fd >= 0 || out_fd >= 0 || err_fd >= 0) && Clock::now() < deadline) {
    // With an early close, input waits for it: every later write of a program
    // that prompts before it reads then surely meets a closed pipe.
    const bool input_held = request.close_output_after.has_value() && out_fd >= 0;
    pollfd watched[3] = {{input_held ? -1 : in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = poll(watched, 3, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) {
      result.failure = "poll failed";
      break;
    }
    if (ready <= 0) continue;
    if (watched[0].revents != 0 && !feed(in_fd, request.input, sent)) close_fd(in_fd);
    if (watched[1].revents != 0 && !drain(out_fd, result.output, output_limit)) close_fd(out_fd);
    if (watched[2].revents != 0 && !drain(err_fd, result.errors, SIZE_MAX)) close_fd(err_fd);
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  reap(pid, deadline, result);
  return result;
}

std::string describe_end(const RunResult& result) {
  if (!result.failure.empty()) return "harness failure: " + result.failure;
  if (result.timed_out) return "killed at the deadline";
  if (result.exited) return "exited with status " + std::to_string(result.exit_status);
  return "ended by signal " + std::to_string(result.term_signal);
}

}  // namespace mpqtest
