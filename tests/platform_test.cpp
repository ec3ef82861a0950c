// SPDX-License-Identifier: MIT
// The platform layer on POSIX: output file creation with its share-mode
// emulation, shared inputs, the console's words and numbers, and the
// keystroke without a terminal. Console cases run in child processes, since
// the console keeps its state (and fds 0 and 1) for the life of a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/keystroke.h"
#include "platform/output_file.h"
#include "platform/shared_input.h"

namespace {

// A child that hangs is killed by its alarm, so no test waits for ever.
constexpr unsigned kChildDeadlineSeconds = 20;
constexpr size_t kNameChars = 259;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-platform-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_text_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file type at path, following links; 0 when nothing is there.
mode_t type_at(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

HANDLE create_output(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
}

std::string read_all(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(got));
  }
}

struct ChildRun {
  std::string output;  // what the child wrote to its fd 1
  int status = -1;     // as from waitpid
};

// Runs body in a child, in a session of its own, whose fd 0 holds exactly
// input (then end of input) and whose fd 1 is a pipe back to us. The input is written before the fork,
// so the child's reads see it whole, at once.
ChildRun run_console_child(const std::string& input, const std::function<void()>& body) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) std::abort();
  if (input.size() > 60000) std::abort();  // must fit the pipe
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    std::abort();
  close(in_pipe[1]);

  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // No controlling terminal, even when the tests run at one: nothing can
    // wait for a key.
    if (setsid() < 0) _exit(6);
    alarm(kChildDeadlineSeconds);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    body();
    _exit(0);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  ChildRun run;
  run.output = read_all(out_pipe[0]);
  close(out_pipe[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

void write_raw(const void* data, size_t size) {
  if (write(1, data, size) != static_cast<ssize_t>(size)) _exit(3);
}

// One record per read: '+' or '-', a length byte pair, then the bytes that
// the read stored (up to the first untouched byte of the pre-filled buffer).
void report_reads() {
  constexpr unsigned char kUntouched = 0xFF;
  for (int call = 0; call < 16; ++call) {
    unsigned char buffer[kNameChars + 2];
    std::memset(buffer, kUntouched, sizeof buffer);
    const bool found = read_word(reinterpret_cast<char*>(buffer), kNameChars);
    size_t stored = 0;
    while (stored < sizeof buffer && buffer[stored] != kUntouched) ++stored;
    const unsigned char header[3] = {static_cast<unsigned char>(found ? '+' : '-'),
                                     static_cast<unsigned char>(stored >> 8),
                                     static_cast<unsigned char>(stored & 0xFF)};
    write_raw(header, sizeof header);
    write_raw(buffer, stored);
    if (!found) return;
  }
}

struct ReadRecord {
  bool found;
  std::string stored;
  bool operator==(const ReadRecord&) const = default;
};

std::vector<ReadRecord> parse_reads(const std::string& output) {
  std::vector<ReadRecord> records;
  size_t at = 0;
  while (at + 3 <= output.size()) {
    const size_t length = (static_cast<unsigned char>(output[at + 1]) << 8) |
                          static_cast<unsigned char>(output[at + 2]);
    records.push_back({output[at] == '+', output.substr(at + 3, length)});
    at += 3 + length;
  }
  return records;
}

// What a run of reads must give: each word stored with its NUL, then one
// read that finds nothing and stores nothing.
std::vector<ReadRecord> expected_reads(const std::vector<std::string>& words) {
  std::vector<ReadRecord> records;
  for (const std::string& word : words) records.push_back({true, word + std::string(1, '\0')});
  records.push_back({false, ""});
  return records;
}

std::string bytes(const char* data, size_t size) { return std::string(data, size); }

// ---------------------------------------------------------------- read_word

struct WordCase {
  const char* what;
  std::string input;
  std::vector<std::string> words;
};

TEST(ReadWord, SplitsTheInputIntoWords) {
  const WordCase cases[] = {
      {"every white-space kind separates; the last word ends at end of input",
       "one two\tthree\rfour\nfive\vsix\fseven", {"one", "two", "three", "four", "five", "six", "seven"}},
      {"leading white space of every kind is skipped", " \t\r\n\v\f\n  word \n", {"word"}},
      {"a 300-character word gives 259 characters, then the other 41",
       std::string(259, 'a') + std::string(41, 'b') + "\n", {std::string(259, 'a'), std::string(41, 'b')}},
      {"a word of exactly 259 characters is whole", std::string(259, 'c') + " d",
       {std::string(259, 'c'), "d"}},
      {"empty input: nothing stored", "", {}},
      {"only white space: nothing stored", " \n\t\r\n\v\f ", {}},
      {"a NUL byte is an ordinary word character", bytes("a\0b c", 5), {bytes("a\0b", 3), "c"}},
      {"a word may begin with a NUL byte", bytes("\0 x", 3), {bytes("\0", 1), "x"}},
      {"control bytes and bytes above 0x7f are word characters", "\x01\x1b\x80\xa0\xfe z",
       {"\x01\x1b\x80\xa0\xfe", "z"}},
      {"a word across a refill of the input buffer", std::string(4094, ' ') + "straddle\n", {"straddle"}},
  };
  for (const WordCase& c : cases) {
    const ChildRun run = run_console_child(c.input, report_reads);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.what;
    EXPECT_EQ(parse_reads(run.output), expected_reads(c.words)) << c.what;
  }
}

// ------------------------------------------------------------------ output

TEST(ConsoleOutput, WritesTextsAndNumbersExactly) {
  struct NumberCase {
    uint32_t value;
    const char* text;
  };
  const NumberCase numbers[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {4194304, "4194304"}, {4294967295u, "4294967295"}};
  for (const NumberCase& n : numbers) {
    const ChildRun run = run_console_child("", [&] {
      print_text("[\r\n");
      print_number(n.value);
      print_text("");
      print_text("]");
      flush_output();
    });
    EXPECT_EQ(run.output, std::string("[\r\n") + n.text + "]") << n.value;
  }
}

TEST(ConsoleOutput, AClosedStandardOutputDoesNotStopTheProgram) {
  TempDir dir;
  const std::string probe = dir / "probe.bin";
  struct Case {
    const char* what;
    std::function<void()> close_output;
  };
  const Case cases[] = {
      {"the reader went away (EPIPE)",
       [] {
         int gone[2];
         if (pipe(gone) != 0) _exit(4);
         close(gone[0]);
         dup2(gone[1], 1);
       }},
      {"descriptor 1 is closed", [] { close(1); }},
  };
  for (const Case& c : cases) {
    const ChildRun run = run_console_child("", [&] {
      signal(SIGPIPE, SIG_DFL);  // as a freshly started program has it
      c.close_output();
      print_text("lost text\r\n");
      print_number(42);
      // A file opened now must not take the console's place as descriptor 1.
      const HANDLE output = create_output(probe);
      const intptr_t fd = reinterpret_cast<intptr_t>(output);
      _exit(output != INVALID_HANDLE_VALUE && fd > 2 ? 0 : 5);
    });
    EXPECT_TRUE(WIFEXITED(run.status)) << c.what << ": ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << c.what;
    EXPECT_EQ(read_text_file(probe), "") << c.what;  // no console text landed in it
  }
}

// Sets this process's file size limit, in a child: the limit stays with the process.
void limit_file_size(rlim_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
}

TEST(ConsoleOutput, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProgram) {
  struct Case {
    rlim_t limit;
    bool writes;
    DWORD written;
    const char* bytes_after;
  };
  const Case cases[] = {{0, false, 0, ""}, {3, false, 3, "pay"}, {7, true, 7, "payload"}, {100, true, 7, "payload"}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "limited.bin";
    const ChildRun run = run_console_child("", [&] {
      signal(SIGXFSZ, SIG_DFL);  // as a freshly started program has it
      print_text("");            // the console's first use
      limit_file_size(c.limit);
      const HANDLE output = create_output(path);
      if (output == INVALID_HANDLE_VALUE) _exit(5);
      DWORD written = 99;
      const BOOL ok = WriteFile(output, "payload", 7, &written, nullptr);
      CloseHandle(output);
      print_text(ok != 0 ? "+" : "-");
      print_number(written);
    });
    EXPECT_TRUE(WIFEXITED(run.status)) << c.limit << ": ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(run.output, std::string(c.writes ? "+" : "-") + std::to_string(c.written)) << c.limit;
    EXPECT_EQ(read_text_file(path), c.bytes_after) << c.limit;
  }
}

// --------------------------------------------------------------- keystroke

TEST(Keystroke, WithoutATerminalReturnsAtOnceAndLeavesTheInput) {
  const ChildRun run = run_console_child("typed ahead\n", [] {
    const int key = _getch();
    print_number(key == -1 ? 1 : 0);
    char word[kNameChars + 1];
    if (read_word(word, kNameChars)) print_text(word);
  });
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  EXPECT_EQ(run.output, "1typed");
}

// ------------------------------------------------------------- output file

// The file type at path, not following a link; 0 when nothing is there.
mode_t own_type_at(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

struct OutputCase {
  const char* what;
  const char* name;  // in the temp dir, unless absolute
  void (*prepare)(const TempDir& dir, const std::string& path);
  bool opens;
  mode_t type_after;        // not following a link; 0: nothing there
  const char* bytes_after;  // read through the name; nullptr: not compared
};

void bind_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(OutputFile, OnlyARegularFileIsCreatedOrTruncated) {
  const char* const kLonger = "0123456789abcdefghij";
  const OutputCase cases[] = {
      {"a new file is created", "out.bin", nullptr, true, S_IFREG, "payload"},
      {"an existing longer file is truncated first", "out.bin",
       [](const TempDir&, const std::string& path) { write_text_file(path, "0123456789abcdefghij"); }, true,
       S_IFREG, "payload"},
      {"a link to a file is refused, the file untouched", "link.bin",
       [](const TempDir& dir, const std::string& path) {
         write_text_file(dir / "target.bin", "0123456789abcdefghij");
         ASSERT_EQ(symlink("target.bin", path.c_str()), 0);
       },
       false, S_IFLNK, kLonger},
      {"a dangling link is refused", "dangling.bin",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(symlink("made.bin", path.c_str()), 0); }, false,
       S_IFLNK, nullptr},
      {"a link to /dev/full is refused", "full.bin",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(symlink("/dev/full", path.c_str()), 0); },
       false, S_IFLNK, nullptr},
      {"a link to a folder is refused", "to_folder",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(mkdir((dir / "folder").c_str(), 0777), 0);
         ASSERT_EQ(symlink("folder", path.c_str()), 0);
       },
       false, S_IFLNK, nullptr},
      {"its folder does not exist", "missing/out.bin", nullptr, false, 0, nullptr},
      {"the name is a folder", "folder",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0777), 0); }, false, S_IFDIR,
       nullptr},
      {"a FIFO without a reader is refused at once", "fifo",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }, false,
       S_IFIFO, nullptr},
      {"a socket is refused", "socket", [](const TempDir&, const std::string& path) { bind_socket(path); }, false,
       S_IFSOCK, nullptr},
      {"a device is refused", "/dev/null", nullptr, false, S_IFCHR, nullptr},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.name[0] == '/' ? c.name : dir / c.name;
    if (c.prepare != nullptr) c.prepare(dir, path);
    alarm(kChildDeadlineSeconds);  // an open that blocks ends the test run instead of hanging it
    const HANDLE output = create_output(path);
    alarm(0);
    ASSERT_EQ(output != INVALID_HANDLE_VALUE, c.opens);
    if (c.opens) {
      DWORD written = 12345;
      EXPECT_NE(WriteFile(output, "payload", 7, &written, nullptr), 0);
      EXPECT_EQ(written, 7u);
      EXPECT_NE(CloseHandle(output), 0);
    }
    EXPECT_EQ(own_type_at(path), c.type_after);
    if (c.bytes_after != nullptr) {
      EXPECT_EQ(read_text_file(path), c.bytes_after);
    }
    EXPECT_EQ(type_at(dir / "made.bin"), 0u) << "nothing is made where a link points";
  }
}

// The creation alone empties an existing file, however short: nothing
// written after it, nothing of the old bytes left.
TEST(OutputFile, CreationTruncatesEvenAOneByteFile) {
  for (const char* old_bytes : {"x", "0123456789abcdefghij"}) {
    SCOPED_TRACE(old_bytes);
    TempDir dir;
    const std::string path = dir / "out.bin";
    write_text_file(path, old_bytes);
    const HANDLE output = create_output(path);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    EXPECT_NE(CloseHandle(output), 0);
    EXPECT_EQ(read_text_file(path), "");
  }
}

// Deterministic bytes that differ from chunk to chunk, so a chunk written
// twice or skipped shows.
std::string counting_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return bytes;
}

// WriteFile's loop with a small chunk: a write of a few MiB crosses chunks
// and reports the sum of them, also when a file size limit stops it midway.
TEST(OutputFile, AWriteAcrossChunksReportsTheSumOfThem) {
  constexpr size_t kChunk = 1u << 20;
  struct Case {
    const char* what;
    size_t size;
    rlim_t limit;  // RLIM_INFINITY: none
    bool writes;
    size_t written;
  };
  const Case cases[] = {
      {"within one chunk", kChunk - 1, RLIM_INFINITY, true, kChunk - 1},
      {"exactly one chunk", kChunk, RLIM_INFINITY, true, kChunk},
      {"three chunks and a few bytes", 3 * kChunk + 5, RLIM_INFINITY, true, 3 * kChunk + 5},
      {"four whole chunks", 4 * kChunk, RLIM_INFINITY, true, 4 * kChunk},
      {"limit inside the third chunk", 3 * kChunk + 5, 2 * kChunk + kChunk / 2, false, 2 * kChunk + kChunk / 2},
      {"limit at the end of a chunk", 3 * kChunk, 2 * kChunk, false, 2 * kChunk},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "out.bin";
    const std::string bytes = counting_bytes(c.size);
    // In a child, as the limit stays with the process.
    const ChildRun run = run_console_child("", [&] {
      signal(SIGXFSZ, SIG_IGN);
      if (c.limit != RLIM_INFINITY) limit_file_size(c.limit);
      const HANDLE output = create_output(path);
      if (output == INVALID_HANDLE_VALUE) _exit(5);
      DWORD written = 99;
      const BOOL ok = write_in_chunks(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, kChunk);
      CloseHandle(output);
      print_text(ok != 0 ? "+" : "-");
      print_number(written);
    });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.what;
    EXPECT_EQ(run.output, std::string(c.writes ? "+" : "-") + std::to_string(c.written)) << c.what;
    EXPECT_EQ(read_text_file(path), bytes.substr(0, c.written)) << c.what;
  }
}

// The output cut through its handle: back to a position from the start,
// then ended there; the next write goes on from that position.
TEST(OutputFile, SetFilePointerAndSetEndOfFileCutTheOutput) {
  struct Case {
    const char* what;
    int32_t distance;
    DWORD method;
    DWORD position;  // INVALID_SET_FILE_POINTER: refused
    const char* bytes_after;
  };
  constexpr DWORD kFileCurrent = 1;
  const Case cases[] = {
      {"to the start: nothing is left", 0, FILE_BEGIN, 0, "+"},
      {"into the middle", 3, FILE_BEGIN, 3, "pay+"},
      {"to the end: nothing is cut", 7, FILE_BEGIN, 7, "payload+"},
      {"before the start is refused", -1, FILE_BEGIN, INVALID_SET_FILE_POINTER, "payload+"},
      {"from anywhere but the start is refused", 0, kFileCurrent, INVALID_SET_FILE_POINTER, "payload+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "out.bin";
    const HANDLE output = create_output(path);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_NE(WriteFile(output, "payload", 7, &written, nullptr), 0);
    EXPECT_EQ(SetFilePointer(output, c.distance, nullptr, c.method), c.position);
    EXPECT_NE(SetEndOfFile(output), 0);
    ASSERT_NE(WriteFile(output, "+", 1, &written, nullptr), 0);
    EXPECT_NE(CloseHandle(output), 0);
    EXPECT_EQ(read_text_file(path), c.bytes_after);
  }
  EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(SetEndOfFile(INVALID_HANDLE_VALUE), 0);
}

// What a child is doing: the number of the system call it waits in, or -1
// while it runs (or cannot be seen).
long waiting_in(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
  return std::stol(first);
}

volatile sig_atomic_t* g_signals_seen = nullptr;
void count_signal(int) { *g_signals_seen = *g_signals_seen + 1; }

// A write into a full pipe that a signal interrupts before any byte went
// through fails with EINTR: the loops that write the output and the console
// must try again, and lose nothing. The child is signalled only while it
// waits in write, each time once it waits there again, so every signal
// lands in a blocked write; then the pipe is drained.
TEST(OutputFile, WritesInterruptedBySignalsLoseNothing) {
  if (access("/proc/self/syscall", R_OK) != 0) GTEST_SKIP() << "no /proc/PID/syscall to see a child wait in write";
  constexpr int kSignals = 3;
  constexpr size_t kSize = 256 * 1024;
  std::string data = counting_bytes(kSize);
  for (char& byte : data) byte = byte == '\0' ? '\1' : byte;  // a console text ends at a NUL
  struct Case {
    const char* what;
    std::function<bool(int fd)> write_all;  // in the child, into the pipe
  };
  const Case cases[] = {
      {"WriteFile's chunk loop",
       [&](int fd) {
         DWORD written = 0;
         const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
         return write_in_chunks(handle, data.data(), static_cast<DWORD>(kSize), &written, 64 * 1024) != 0 &&
                written == kSize;
       }},
      {"the console's output",
       [&](int fd) {
         if (dup2(fd, 1) != 1) return false;
         print_text(data.c_str());
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* seen = static_cast<volatile sig_atomic_t*>(
        mmap(nullptr, sizeof(sig_atomic_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    *seen = 0;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Full before the child writes, so its first write waits.
    const int flags = fcntl(pipe_fds[1], F_GETFL);
    ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    std::string prefill;
    for (;;) {
      const ssize_t put = write(pipe_fds[1], data.data(), 4096);
      if (put <= 0) break;
      prefill.append(data.data(), static_cast<size_t>(put));
    }
    ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, flags), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(kChildDeadlineSeconds);
      close(pipe_fds[0]);
      g_signals_seen = seen;
      struct sigaction action {};
      action.sa_handler = count_signal;
      action.sa_flags = 0;  // no SA_RESTART: the write returns EINTR
      sigemptyset(&action.sa_mask);
      sigaction(SIGUSR1, &action, nullptr);
      _exit(c.write_all(pipe_fds[1]) ? 0 : 1);
    }
    close(pipe_fds[1]);

    // Until it has been interrupted kSignals times, or has ended (it gave up).
    int sent = 0;
    siginfo_t ended{};
    for (int polls = 0; sent < kSignals && polls < 200000; ++polls) {
      ended.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == child)
        break;
      if (*seen == sent && waiting_in(child) == SYS_write) {
        kill(child, SIGUSR1);
        ++sent;
        while (*seen < sent && polls++ < 200000) usleep(100);
      } else {
        usleep(100);
      }
    }
    EXPECT_EQ(sent, kSignals) << "the child was not seen waiting in write each time";
    const std::string received = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed";
    EXPECT_EQ(*seen, kSignals);
    EXPECT_TRUE(received == prefill + data) << received.size() << " bytes where " << prefill.size() + kSize
                                            << " were expected";
    munmap(const_cast<sig_atomic_t*>(seen), sizeof(sig_atomic_t));
  }
}

TEST(OutputFile, AFifoWithAReaderIsRefusedUnopened) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  alarm(kChildDeadlineSeconds);
  EXPECT_EQ(create_output(path), INVALID_HANDLE_VALUE);
  alarm(0);
  EXPECT_EQ(own_type_at(path), static_cast<mode_t>(S_IFIFO));
  // Linux reports a hang-up to a FIFO's reader only once a writer has come
  // and gone: neither a byte nor a writer may have been there.
  pollfd watched{reader, POLLIN, 0};
  EXPECT_EQ(poll(&watched, 1, 0), 0) << "events " << watched.revents;
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);
}

TEST(OutputFile, NewFileModeIs0666LessTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{0022, 0644}, {0077, 0600}, {0027, 0640}, {0, 0666}};
  TempDir dir;
  int index = 0;
  for (const auto& [mask, mode] : cases) {
    const std::string path = dir / ("out" + std::to_string(index++));
    const mode_t previous = umask(mask);
    const HANDLE output = create_output(path);
    umask(previous);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    CloseHandle(output);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << "umask " << std::oct << mask;
  }
}

// Asks the share rule about the file at path, through a descriptor of its own.
bool is_registered_input(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const bool registered = is_open_shared_input(fd);
  close(fd);
  return registered;
}

TEST(OutputFile, RefusesAFileOpenAsSharedInputUnderAnyName) {
  TempDir dir;
  const std::string archive = dir / "a_b.mpq";
  const std::string contents = "archive bytes, not to be touched";
  write_text_file(archive, contents);
  ASSERT_EQ(link(archive.c_str(), (dir / "hard_link.mpq").c_str()), 0);
  ASSERT_EQ(symlink("a_b.mpq", (dir / "soft_link.mpq").c_str()), 0);

  const auto is_registered = [&] { return is_registered_input(dir / "hard_link.mpq"); };

  SharedInput first;
  SharedInput second;
  ASSERT_TRUE(open_shared_input(archive.c_str(), first));
  ASSERT_TRUE(open_shared_input(archive.c_str(), second));
  EXPECT_TRUE(is_registered());
  for (const char* name : {"a_b.mpq", "hard_link.mpq", "soft_link.mpq"}) {
    EXPECT_EQ(create_output(dir / name), INVALID_HANDLE_VALUE) << name;
  }
  EXPECT_EQ(read_text_file(archive), contents);

  // Another file is not affected.
  const HANDLE other = create_output(dir / "other.bin");
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  // The same file opened twice stays protected until both are closed.
  // (The registry is checked apart: where flock works, it refuses as well.)
  close_shared_input(first);
  EXPECT_TRUE(is_registered());
  EXPECT_EQ(create_output(archive), INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_text_file(archive), contents);
  close_shared_input(second);
  EXPECT_FALSE(is_registered());
  const HANDLE output = create_output(archive);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  CloseHandle(output);
  EXPECT_EQ(read_text_file(archive), "");
}

TEST(OutputFile, RefusesEveryOneOfManyOpenInputs) {
  constexpr int kInputs = 70;
  TempDir dir;
  std::vector<SharedInput> inputs(kInputs);
  for (int i = 0; i < kInputs; ++i) {
    const std::string path = dir / ("archive" + std::to_string(i + 1) + ".mpq");
    write_text_file(path, "archive " + std::to_string(i + 1));
    ASSERT_TRUE(open_shared_input(path.c_str(), inputs[i])) << "input " << i + 1;
  }
  for (const int number : {1, 64, 65, 70}) {
    const std::string path = dir / ("archive" + std::to_string(number) + ".mpq");
    EXPECT_TRUE(is_registered_input(path)) << number;
    EXPECT_EQ(create_output(path), INVALID_HANDLE_VALUE) << number;
    EXPECT_EQ(read_text_file(path), "archive " + std::to_string(number));
  }
  // Closing them in another order than they were opened leaves the rest held.
  for (int i = kInputs - 1; i >= 0; i -= 2) close_shared_input(inputs[i]);
  EXPECT_FALSE(is_registered_input(dir / "archive70.mpq"));
  EXPECT_TRUE(is_registered_input(dir / "archive69.mpq"));
  EXPECT_TRUE(is_registered_input(dir / "archive1.mpq"));
  for (SharedInput& input : inputs) close_shared_input(input);
  for (const int number : {1, 65, 70}) {
    const std::string path = dir / ("archive" + std::to_string(number) + ".mpq");
    EXPECT_FALSE(is_registered_input(path)) << number;
    const HANDLE output = create_output(path);
    ASSERT_NE(output, INVALID_HANDLE_VALUE) << number;
    CloseHandle(output);
    EXPECT_EQ(read_text_file(path), "") << number;
  }
}

TEST(OutputFile, RefusesAFileAnotherProcessHoldsExclusively) {
  TempDir dir;
  const std::string path = dir / "held.bin";
  const std::string contents = "held by another process";
  write_text_file(path, contents);

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    alarm(kChildDeadlineSeconds);
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), O_RDONLY);
    const char locked = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(ready[1], &locked, 1) != 1) _exit(2);
    char ignored;
    (void)!read(release[0], &ignored, 1);  // returns when the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');

  EXPECT_EQ(create_output(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_text_file(path), contents);

  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);
  const HANDLE output = create_output(path);
  EXPECT_NE(output, INVALID_HANDLE_VALUE);
  CloseHandle(output);
  EXPECT_EQ(read_text_file(path), "");
}

// The share rule's two guards, each alone. Without locks (flock released
// here, as on a file system that has none) the table of open inputs still
// refuses the file this process reads.
TEST(OutputFile, WithoutLocksTheTableOfOpenInputsStillRefusesTheInput) {
  TempDir dir;
  const std::string path = dir / "archive.mpq";
  const std::string contents = "read here, with no lock on it";
  write_text_file(path, contents);
  SharedInput input;
  ASSERT_TRUE(open_shared_input(path.c_str(), input));
  ASSERT_EQ(flock(input.fd, LOCK_UN), 0);
  EXPECT_EQ(create_output(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_text_file(path), contents);
  close_shared_input(input);
}

// And another process's table is not ours: there its shared lock alone
// keeps this process's output off the file it reads.
TEST(OutputFile, RefusesAFileAnotherProcessReadsAsSharedInput) {
  TempDir dir;
  const std::string path = dir / "archive.mpq";
  const std::string contents = "read by another process";
  write_text_file(path, contents);

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    alarm(kChildDeadlineSeconds);
    close(ready[0]);
    close(release[1]);
    SharedInput input;
    const char opened = open_shared_input(path.c_str(), input) ? 'y' : 'n';
    if (write(ready[1], &opened, 1) != 1) _exit(2);
    char ignored;
    (void)!read(release[0], &ignored, 1);  // returns when the parent closes its end
    close_shared_input(input);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char opened = 0;
  ASSERT_EQ(read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');

  EXPECT_FALSE(is_registered_input(path)) << "not open as an input in this process";
  EXPECT_EQ(create_output(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_text_file(path), contents);

  close(release[1]);
  int status = 0;
  waitpid(reader, &status, 0);
  close(ready[0]);
}

TEST(OutputFile, AnOpenOutputKeepsOtherWritersOut) {
  TempDir dir;
  const std::string path = dir / "out.bin";
  const HANDLE first = create_output(path);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_NE(WriteFile(first, "first", 5, &written, nullptr), 0);
  EXPECT_EQ(create_output(path), INVALID_HANDLE_VALUE);
  CloseHandle(first);
  EXPECT_EQ(read_text_file(path), "first");
}

// What happens at the output's name between its CreateFileA and DeleteFileA.
struct DeleteCase {
  const char* what;
  bool existed;  // the output replaced a file rather than creating one
  void (*meanwhile)(const TempDir& dir, const std::string& path);
  bool deletes;
  mode_t type_after;        // not following a link; 0: nothing there
  const char* bytes_after;  // read through the name; nullptr: not compared
};

TEST(OutputFile, DeleteRemovesOnlyTheFileCreateFileAMade) {
  const DeleteCase cases[] = {
      {"the file it created", false, nullptr, true, 0, nullptr},
      {"the file it truncated", true, nullptr, true, 0, nullptr},
      {"another file moved over it", false,
       [](const TempDir& dir, const std::string& path) {
         write_text_file(dir / "other.bin", "another file");
         ASSERT_EQ(rename((dir / "other.bin").c_str(), path.c_str()), 0);
       },
       false, S_IFREG, "another file"},
      {"a link to the output put in its place", false,
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(rename(path.c_str(), (dir / "moved.bin").c_str()), 0);
         ASSERT_EQ(symlink("moved.bin", path.c_str()), 0);
       },
       false, S_IFLNK, "made"},
      {"a FIFO put in its place", false,
       [](const TempDir&, const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
       },
       false, S_IFIFO, nullptr},
      {"already gone", false, [](const TempDir&, const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); },
       false, 0, nullptr},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "out.bin";
    if (c.existed) write_text_file(path, "an older file of that name");
    const HANDLE output = create_output(path);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_NE(WriteFile(output, "made", 4, &written, nullptr), 0);
    ASSERT_NE(CloseHandle(output), 0);
    if (c.meanwhile != nullptr) c.meanwhile(dir, path);
    EXPECT_EQ(DeleteFileA(path.c_str()) != 0, c.deletes);
    EXPECT_EQ(own_type_at(path), c.type_after);
    if (c.bytes_after != nullptr) {
      EXPECT_EQ(read_text_file(path), c.bytes_after);
    }
  }
}

TEST(OutputFile, DeleteLeavesAFileItNeverMade) {
  TempDir dir;
  const std::string path = dir / "never.bin";
  write_text_file(path, "never an output");
  EXPECT_EQ(DeleteFileA(path.c_str()), 0);
  EXPECT_EQ(read_text_file(path), "never an output");
  EXPECT_EQ(DeleteFileA(nullptr), 0);
}

TEST(OutputFile, DeleteAndCallsOutsideTheToolsUse) {
  TempDir dir;
  const std::string path = dir / "out.bin";
  const HANDLE output = create_output(path);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  CloseHandle(output);
  EXPECT_NE(DeleteFileA(path.c_str()), 0);
  EXPECT_EQ(type_at(path), 0u);
  EXPECT_EQ(DeleteFileA(path.c_str()), 0);

  DWORD written = 99;
  EXPECT_EQ(WriteFile(INVALID_HANDLE_VALUE, "x", 1, &written, nullptr), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), 0);

  constexpr DWORD kOpenExisting = 3;
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, kOpenExisting, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(type_at(path), 0u);
}

// ------------------------------------------------------------ shared input

TEST(SharedInput, OpensOnlyRegularFiles) {
  TempDir dir;
  write_text_file(dir / "file.bin", "0123456789");
  write_text_file(dir / "empty.bin", "");
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0777), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  struct Case {
    const char* name;
    bool opens;
    uint64_t size;
  };
  const Case cases[] = {
      {"file.bin", true, 10}, {"empty.bin", true, 0}, {"missing.bin", false, 0},
      {"folder", false, 0},   {"fifo", false, 0},
  };
  for (const Case& c : cases) {
    SharedInput input;
    alarm(kChildDeadlineSeconds);  // a FIFO must not block the open
    const bool opened = open_shared_input((dir / c.name).c_str(), input);
    alarm(0);
    EXPECT_EQ(opened, c.opens) << c.name;
    EXPECT_EQ(input.fd >= 0, c.opens) << c.name;
    EXPECT_EQ(input.size, c.size) << c.name;
    close_shared_input(input);
    EXPECT_EQ(input.fd, -1) << c.name;
  }
}

// A file is one open as an input only when device and inode both match:
// files on two file systems may share an inode number.
TEST(SharedInput, TheShareRuleComparesDeviceAndInode) {
  TempDir dir;
  const std::string path = dir / "archive.mpq";
  write_text_file(path, "archive");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  SharedInput input;
  ASSERT_TRUE(open_shared_input(path.c_str(), input));
  const struct {
    const char* what;
    dev_t device;
    ino_t inode;
    bool shared;
  } cases[] = {
      {"the same file", info.st_dev, info.st_ino, true},
      {"its inode number on another device", info.st_dev + 1, info.st_ino, false},
      {"another inode on its device", info.st_dev, info.st_ino + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_open_shared_identity(c.device, c.inode), c.shared) << c.what;
  close_shared_input(input);
  EXPECT_FALSE(is_open_shared_identity(info.st_dev, info.st_ino));
}

// The same on real file systems: two fresh tmpfs mounts, whose first files
// have the same inode number. Mounted in a child's own mount namespace, so
// the mounts go with it; skipped where mounting is not allowed.
TEST(SharedInput, AFileOnAnotherFileSystemWithTheSameInodeIsNotTheInput) {
  constexpr int kCannotMount = 77;
  constexpr int kInodesDiffer = 78;
  TempDir dir;
  const std::string input_mount = dir / "input";
  const std::string output_mount = dir / "output";
  ASSERT_EQ(mkdir(input_mount.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(output_mount.c_str(), 0777), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(kChildDeadlineSeconds);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", input_mount.c_str(), "tmpfs", 0, "size=64k") != 0 ||
        mount("tmpfs", output_mount.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(kCannotMount);
    const std::string archive = input_mount + "/a.mpq";
    const std::string output = output_mount + "/out.bin";
    write_text_file(archive, "archive");
    write_text_file(output, "old");
    struct stat archive_info;
    struct stat output_info;
    if (stat(archive.c_str(), &archive_info) != 0 || stat(output.c_str(), &output_info) != 0) _exit(3);
    if (archive_info.st_ino != output_info.st_ino || archive_info.st_dev == output_info.st_dev) _exit(kInodesDiffer);
    SharedInput input;
    if (!open_shared_input(archive.c_str(), input)) _exit(4);
    const HANDLE made = create_output(output);
    if (made == INVALID_HANDLE_VALUE) _exit(5);  // taken for the input
    CloseHandle(made);
    if (create_output(archive) != INVALID_HANDLE_VALUE) _exit(6);  // the input itself is still refused
    _exit(read_text_file(output).empty() && read_text_file(archive) == "archive" ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotMount) {
    GTEST_SKIP() << (geteuid() == 0 ? "no tmpfs mount in a mount namespace here: not allowed here even to root"
                                    : "no tmpfs mount in a mount namespace here (needs root)");
  }
  if (WEXITSTATUS(status) == kInodesDiffer) GTEST_SKIP() << "the two tmpfs mounts gave their first files different inode numbers";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no stat, 4: no input, 5: the output refused, 6: the input not refused, 7: wrong bytes";
}

TEST(SharedInput, ReadsExactlyWithinTheFile) {
  TempDir dir;
  const std::string path = dir / "file.bin";
  write_text_file(path, "0123456789");
  SharedInput input;
  ASSERT_TRUE(open_shared_input(path.c_str(), input));
  struct Case {
    uint64_t offset;
    uint64_t size;
    std::optional<std::string> bytes;  // nullopt: the read fails
  };
  const Case cases[] = {
      {0, 10, "0123456789"},
      {3, 4, "3456"},
      {10, 0, ""},
      {9, 2, std::nullopt},
      {11, 0, std::nullopt},
      {UINT64_MAX, 1, std::nullopt},
      {1, UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    const bool ok = read_shared_input(input, c.offset, out, c.size);
    EXPECT_EQ(ok, c.bytes.has_value()) << c.offset << "+" << c.size;
    if (ok && c.bytes) {
      EXPECT_EQ(std::string(out, c.size), *c.bytes) << c.offset << "+" << c.size;
    }
  }
  close_shared_input(input);
  char out[1];
  EXPECT_FALSE(read_shared_input(input, 0, out, 1));
}

}  // namespace
