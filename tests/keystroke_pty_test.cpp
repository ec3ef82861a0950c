// SPDX-License-Identifier: MIT
// The final keystroke of the built tool on a pseudo-terminal: one key without
// Enter ends the program with status 0, nothing is echoed, nothing of the key
// is left in the input, and the terminal's settings are as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Generous, and only a guard: a stuck tool is killed, never waited for.
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr auto kPollStep = std::chrono::milliseconds(10);

constexpr char kFirstPrompt[] = "Enter name of MPQ archive to extract file from: ";
// The terminal turns each \n into \r\n, so "\r\n" arrives as "\r\r\n".
constexpr char kFinalPrompt[] = "Press any key to continue...\r\r\n";
constexpr char kMissingArchive[] = "Error: Cannot open archive none.mpq!\r\r\n";
// Written by the test on the slave after the tool has ended: all output of
// the tool is in the transcript before it.
constexpr char kEndMark[] = "<end of tool output>";

// Why no pseudo-terminal can be had, or "" when one can. Only a missing
// device (no /dev/ptmx, no /dev/pts mounted, as in a bare chroot) counts:
// any other failure to open one is the test's failure, not a skip.
std::string missing_terminal_device() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    close(master);
    close(slave);
    return "";
  }
  const int error = errno;
  if (error != ENOENT && error != ENODEV && error != ENXIO) return "";
  return std::string("no pseudo-terminal device (/dev/ptmx or /dev/pts): ") + std::strerror(error);
}

// The tool on a fresh pseudo-terminal as its controlling terminal, in an
// empty folder. The test keeps the slave open to look at its settings.
// Standard input is the terminal too, or a pipe holding piped_input.
class ToolOnTerminal {
 public:
  explicit ToolOnTerminal(std::optional<std::string> piped_input = std::nullopt) {
    if (piped_input) {
      int input[2];
      if (pipe(input) != 0 || write(input[1], piped_input->data(), piped_input->size()) !=
                                  static_cast<ssize_t>(piped_input->size())) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
      }
      close(input[1]);
      input_ = input[0];
    }
    folder_ = (std::filesystem::temp_directory_path() / "vantorel-pty-XXXXXX").string();
    if (mkdtemp(folder_.data()) == nullptr) {
      failure_ = std::string("mkdtemp: ") + std::strerror(errno);
      folder_.clear();
      return;
    }
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      failure_ = std::string("openpty: ") + std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ < 0) {
      failure_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    if (pid_ == 0) run_tool();
  }

  ~ToolOnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (input_ >= 0) close(input_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // What kept the tool from starting, or "" once it runs.
  const std::string& failure() const { return failure_; }

  ToolOnTerminal(const ToolOnTerminal&) = delete;
  ToolOnTerminal& operator=(const ToolOnTerminal&) = delete;

  int slave() const { return slave_; }
  pid_t pid() const { return pid_; }
  void read_more() { read_some(); }
  const std::string& transcript() const { return transcript_; }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads the tool's output until text has appeared (false at the deadline).
  bool wait_for_text(const std::string& text) {
    const auto deadline = Clock::now() + kDeadline;
    while (transcript_.find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      read_some();
    }
    return true;
  }

  // Waits until the tool has switched the terminal to single keys (and, if
  // it does its job, echo off in the same step); false at the deadline, or
  // at once if the tool ended without waiting for a key.
  bool wait_for_key_mode() {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      termios now{};
      if (tcgetattr(slave_, &now) == 0 && (now.c_lflag & ICANON) == 0) return true;
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_)
        return false;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  // Waits for the tool to end; false (and the tool killed) at the deadline.
  bool wait_for_exit(int& status) {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return true;
      }
      if (Clock::now() > deadline) return false;
      read_some();
    }
  }

  // Everything the tool wrote, once it has ended, up to our own mark.
  bool collect_rest() {
    const std::string mark = kEndMark;
    if (write(slave_, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) return false;
    if (!wait_for_text(mark)) return false;
    transcript_.erase(transcript_.rfind(mark));
    return true;
  }

 private:
  [[noreturn]] void run_tool() {
    close(master_);
    if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(input_ >= 0 ? input_ : slave_, 0);
    dup2(slave_, 1);
    dup2(slave_, 2);
    if (slave_ > 2) close(slave_);
    if (chdir(folder_.c_str()) != 0) _exit(126);
    execl(VANTOREL_TOOL, VANTOREL_TOOL, static_cast<char*>(nullptr));
    _exit(127);
  }

  void read_some() {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(kPollStep.count())) <= 0) return;
    char chunk[1024];
    const ssize_t got = read(master_, chunk, sizeof chunk);
    if (got > 0) transcript_.append(chunk, static_cast<size_t>(got));
  }

  std::string folder_;
  int master_ = -1;
  int slave_ = -1;
  int input_ = -1;
  pid_t pid_ = -1;
  std::string transcript_;
  std::string failure_;
};

// Bytes still waiting in the terminal's input, read without blocking.
std::string pending_input(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return "<no settings>";
  settings.c_lflag &= static_cast<tcflag_t>(~ICANON);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return "<settings refused>";
  char chunk[64];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  return got > 0 ? std::string(chunk, static_cast<size_t>(got)) : std::string();
}

// The number of the system call a process waits in, or -1 while it runs
// (or cannot be seen).
long waiting_in(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
  return std::stol(first);
}

// From the final prompt on: one key ends the tool with status 0, nothing
// after the prompt, nothing echoed or left over, the terminal as before.
void press_key_and_check_end(ToolOnTerminal& tool, const termios& before, const std::string& key) {
  ASSERT_TRUE(tool.wait_for_text(kFinalPrompt)) << "no final prompt; transcript:\n" << tool.transcript();
  const size_t prompt_end = tool.transcript().find(kFinalPrompt) + std::string(kFinalPrompt).size();
  // Typed only once the tool reads single keys, so an echo would be the tool's fault.
  ASSERT_TRUE(tool.wait_for_key_mode()) << "the tool did not wait for a key";
  tool.type(key);
  int status = -1;
  ASSERT_TRUE(tool.wait_for_exit(status)) << "the key did not end the tool";
  ASSERT_TRUE(tool.collect_rest());
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tool.transcript().substr(prompt_end), "") << "output after the final prompt";
  termios after{};
  ASSERT_EQ(tcgetattr(tool.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  EXPECT_EQ(pending_input(tool.slave()), "");
}

// Ctrl-D at the first prompt ends the input for good: both names are the
// presets, and the second read does not wait for more.
TEST(KeystrokeOnTerminal, EndOfInputAtTheFirstPromptTakesBothPresets) {
  const std::string missing = missing_terminal_device();
  if (!missing.empty()) GTEST_SKIP() << missing;
  ToolOnTerminal tool;
  ASSERT_EQ(tool.failure(), "");
  termios before{};
  ASSERT_EQ(tcgetattr(tool.slave(), &before), 0);
  ASSERT_TRUE(tool.wait_for_text(kFirstPrompt)) << "no first prompt; transcript:\n" << tool.transcript();
  tool.type(std::string(1, static_cast<char>(before.c_cc[VEOF])));
  // A tool that forgot the end waits for the file name at the terminal:
  // seen waiting in read between the second prompt and the language line.
  const std::string second_prompt = "Enter name of file to extract from MPQ: ";
  const auto deadline = Clock::now() + kDeadline;
  while (tool.transcript().find(kFinalPrompt) == std::string::npos && Clock::now() < deadline) {
    const bool between = tool.transcript().find(second_prompt) != std::string::npos &&
                         tool.transcript().find("Setting language code") == std::string::npos;
    ASSERT_FALSE(between && waiting_in(tool.pid()) == SYS_read) << "the tool waits for a second name";
    tool.read_more();
  }
  press_key_and_check_end(tool, before, "k");
  const std::string& transcript = tool.transcript();
  EXPECT_EQ(transcript.substr(transcript.find(kFirstPrompt)),
            std::string(kFirstPrompt) + "\r\r\nEnter name of file to extract from MPQ: " +
                "\r\r\nSetting language code to English...\r\r\n" +
                "Error: Cannot open archive patch_rt.mpq!\r\r\n\r\r\n" + kFinalPrompt);
}

// Names piped in, the terminal only the controlling one: the final key is
// still read from it (through /dev/tty), without echo.
TEST(KeystrokeOnTerminal, WithPipedNamesTheKeyComesFromTheControllingTerminal) {
  const std::string missing = missing_terminal_device();
  if (!missing.empty()) GTEST_SKIP() << missing;
  ToolOnTerminal tool("none.mpq x\n");
  ASSERT_EQ(tool.failure(), "");
  termios before{};
  ASSERT_EQ(tcgetattr(tool.slave(), &before), 0);
  press_key_and_check_end(tool, before, "q");
  const std::string& transcript = tool.transcript();
  ASSERT_NE(transcript.find(kFirstPrompt), std::string::npos) << transcript;
  EXPECT_EQ(transcript.substr(transcript.find(kFirstPrompt)),
            std::string(kFirstPrompt) + "\r\r\nEnter name of file to extract from MPQ: " +
                "\r\r\nSetting language code to English...\r\r\n" + kMissingArchive + "\r\r\n" + kFinalPrompt);
}

struct KeyCase {
  const char* what;
  std::string key;
};

TEST(KeystrokeOnTerminal, OneKeyEndsTheToolWithoutEchoAndRestoresTheTerminal) {
  const KeyCase cases[] = {
      {"a letter", "k"},
      {"Ctrl-C is a key, not a signal", "\x03"},
      {"an arrow key's three bytes: one is read, the rest discarded", "\x1b[A"},
  };
  const std::string missing = missing_terminal_device();
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    ToolOnTerminal tool;
    ASSERT_EQ(tool.failure(), "");
    termios before{};
    ASSERT_EQ(tcgetattr(tool.slave(), &before), 0);

    ASSERT_TRUE(tool.wait_for_text(kFirstPrompt)) << "no first prompt; transcript:\n" << tool.transcript();
    tool.type("none.mpq x\n");
    ASSERT_TRUE(tool.wait_for_text(kFinalPrompt)) << "no final prompt; transcript:\n" << tool.transcript();
    EXPECT_NE(tool.transcript().find(kMissingArchive), std::string::npos) << tool.transcript();
    press_key_and_check_end(tool, before, c.key);
  }
}

}  // namespace
