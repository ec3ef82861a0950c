// SPDX-License-Identifier: MIT
// The built tool end to end, as a user without a terminal runs it: each case
// lays archives in a fresh folder, types its input, and compares the whole
// console transcript and every file it cares about byte for byte, with exit
// status 0 on every path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/run_tool.h"
#include "tests/support/transcript.h"
#include "writer/mpq_writer.h"

namespace {

namespace fs = std::filesystem;
using mpqtest::Bytes;
using namespace std::string_literals;

constexpr uint32_t kChunk = mpqtest::kToolChunk;
using mpqtest::cannot_create;
using mpqtest::check_file;
using mpqtest::Expected;
using mpqtest::good_run;
using mpqtest::one_file_archive;
using mpqtest::output_closed;
using mpqtest::output_deleted;
using mpqtest::output_opened;
using mpqtest::Placed;
using mpqtest::progress;
using mpqtest::read_error;
using mpqtest::size_line;
using mpqtest::TempFolder;
using mpqtest::text;
using mpqtest::with_file_open;
using mpqtest::write_error;
constexpr auto kDeadline = std::chrono::seconds(60);

// ---- Something the test does while the tool runs ----

class Alongside {
 public:
  virtual ~Alongside() = default;
  virtual void run() = 0;                    // in a thread of its own
  virtual void stop() = 0;                   // the tool has ended: run() returns soon
  virtual std::string problems() const = 0;  // empty when all went as planned
};

// Makes the second chunk's read fail for real. The reader checks a file's
// whole data range against the archive's length when the file is looked up,
// and refuses an unreadable kind on the first read, so no damage laid down
// beforehand can let the first chunk through and stop the second: the
// archive has to shrink under the running tool, as when another program
// truncates it. It is cut back to the end of the first chunk as soon as the
// output appears, which is after the lookup; the first chunk lies wholly
// before the cut, so only a later read can fail. The tool may still read the
// second chunk before the cut lands: that run then extracts the whole file,
// and the case is run again.
class ShrinkOnceOutputAppears final : public Alongside {
 public:
  ShrinkOnceOutputAppears(fs::path archive, const fs::path& output, uint64_t cut)
      : archive_(std::move(archive)), output_name_(output.filename().string()), cut_(cut) {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, output.parent_path().c_str(), IN_CREATE) < 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      problem_ = "cannot watch the folder";
    }
  }
  ~ShrinkOnceOutputAppears() override {
    for (int fd : {watch_, stop_pipe_[0], stop_pipe_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  void run() override {
    if (!problem_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    alignas(inotify_event) char events[4096];
    while (!cut_done_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd watched[2] = {{watch_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(watched, 2, static_cast<int>(left.count())) <= 0) continue;
      if (watched[1].revents != 0) return;
      const ssize_t got = read(watch_, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len != 0 && output_name_ == event->name) {
          cut_done_ = truncate(archive_.c_str(), static_cast<off_t>(cut_)) == 0;
          if (!cut_done_) problem_ = "cannot truncate the archive";
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void stop() override {
    const char byte = 0;
    if (stop_pipe_[1] >= 0 && write(stop_pipe_[1], &byte, 1) != 1) problem_ = "cannot stop";
  }

  std::string problems() const override {
    if (!problem_.empty()) return problem_;
    return cut_done_ ? "" : "the output never appeared, so the archive was never cut";
  }

 private:
  fs::path archive_;
  std::string output_name_;
  uint64_t cut_;
  int watch_ = -1;
  int stop_pipe_[2] = {-1, -1};
  bool cut_done_ = false;
  std::string problem_;
};

// A FIFO with a reader at the output name. The reader is open before the
// tool starts and notes any byte that arrives, and any writer that came and
// went (Linux reports a hang-up only once a writer has been there).
class FifoReader final : public Alongside {
 public:
  explicit FifoReader(const fs::path& fifo) {
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      problem_ = "mkfifo failed";
      return;
    }
    fifo_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) problem_ = "cannot open the FIFO";
  }
  ~FifoReader() override {
    for (int fd : {fifo_, stop_pipe_[0], stop_pipe_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  void run() override {
    if (!problem_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd watched[2] = {{fifo_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(watched, 2, static_cast<int>(left.count())) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        char buffer[4096];
        const ssize_t got = read(fifo_, buffer, sizeof buffer);
        if (got > 0) received_ += static_cast<size_t>(got);
      }
      if (watched[0].revents & POLLHUP) {
        writer_seen_ = true;
        return;
      }
      if (watched[1].revents != 0) return;
    }
  }

  void stop() override {
    const char byte = 0;
    if (stop_pipe_[1] >= 0 && write(stop_pipe_[1], &byte, 1) != 1) problem_ = "cannot stop";
  }

  std::string problems() const override {
    if (!problem_.empty()) return problem_;
    if (received_ != 0) return "the FIFO's reader received " + std::to_string(received_) + " bytes";
    return writer_seen_ ? "the tool opened the FIFO" : "";
  }

 private:
  int fifo_ = -1;
  int stop_pipe_[2] = {-1, -1};
  size_t received_ = 0;
  bool writer_seen_ = false;
  std::string problem_;
};

// ---- The table ----

struct Case : mpqtest::TranscriptCase {
  // Something the test does while the tool runs.
  std::function<std::unique_ptr<Alongside>(const fs::path&)> alongside = nullptr;
  // A transcript that shows the helper came too late, so that the run proves
  // nothing; the case is then run again, a few times at most.
  std::string transcript_if_too_late = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
  std::vector<Case> table;
  for (const mpqtest::TranscriptCase& common : mpqtest::common_transcript_cases()) {
    table.push_back({common});
  }

  // 259 characters cannot be one file name on Linux, so the archive name
  // reaches its length through a folder.
  const std::string folder(200, 'd');
  const std::string long_archive = folder + "/" + std::string(54, 'a') + ".mpq";
  const Bytes inner = mpqtest::pattern_bytes(300, 3);
  table.push_back({{"word_over_259_characters_splits",
                    {{long_archive, one_file_archive("inner\\long.dat", inner)}},
                    long_archive + "inner\\long.dat\n",
                    good_run(long_archive, "inner\\long.dat", 300),
                    {{"inner_long.dat", inner}},
                    [folder](const fs::path& at) { fs::create_directory(at / folder); }}});

  mpqtest::WrittenLayout big_layout;
  const Bytes big = mpqtest::pattern_bytes(5 * 1024 * 1024, 7);
  const Bytes big_archive = one_file_archive("big.dat", big, 0, &big_layout);
  const uint64_t cut = big_layout.data_offsets.at(0) + kChunk;
  table.push_back({{"read_failure_in_second_chunk_deletes_output",
                    {{"big.mpq", big_archive}},
                    "big.mpq big.dat\n",
                    with_file_open("big.mpq", "big.dat",
                                   output_opened("big.dat") + size_line("big.dat", 5 * 1024 * 1024) + progress(kChunk) +
                                       read_error() + progress(0) + output_closed("big.dat") +
                                       output_deleted("big.dat")),
                    {{"big.dat", std::nullopt}}},
                   [cut](const fs::path& at) -> std::unique_ptr<Alongside> {
                     return std::make_unique<ShrinkOnceOutputAppears>(at / "big.mpq", at / "big.dat", cut);
                   },
                   good_run("big.mpq", "big.dat", 5 * 1024 * 1024)});

  // A file-size limit of 0: the very first write fails.
  table.push_back({{"write_failure_deletes_output",
                    {{"full.mpq", one_file_archive("full.bin", mpqtest::pattern_bytes(1000, 8))}},
                    "full.mpq full.bin\n",
                    with_file_open("full.mpq", "full.bin",
                                   output_opened("full.bin") + size_line("full.bin", 1000) + write_error("full.bin") +
                                       progress(1000) + output_closed("full.bin") + output_deleted("full.bin")),
                    {{"full.bin", std::nullopt}},
                    nullptr,
                    false,
                    std::nullopt,
                    0}});

  // What stands at the output name and is not a regular file is refused
  // like an output that cannot be created, and left as it was: a link (the
  // file it names, anywhere, is not touched, whether the read would have
  // gone well or not), a FIFO with a reader, a folder.
  const Bytes kept = text("a file the link names, to be left alone\n");
  mpqtest::WriterFile bad{.name = "bad.dat", .data = mpqtest::pattern_bytes(10000, 11)};
  bad.compression = mpqtest::kMethodZlib;
  mpqtest::WrittenLayout bad_layout;
  Bytes bad_archive = mpqtest::write_archive({bad}, {}, &bad_layout);
  bad_archive.at(bad_layout.files[0].data_offset + bad_layout.files[0].sector_table.at(0) + 4) ^= 0xFF;
  const struct {
    const char* name;
    Placed archive;
    const char* member;
  } links[] = {{"link_at_output_name_refused", {"good.mpq", one_file_archive("good.dat", text("good"))}, "good.dat"},
               {"link_at_output_name_refused_before_a_failed_read", {"bad.mpq", bad_archive}, "bad.dat"}};
  for (const auto& link : links) {
    const std::string archive = link.archive.path;
    const std::string member = link.member;
    table.push_back({{link.name,
                      {link.archive},
                      archive + " " + member + "\n",
                      with_file_open(archive, member, cannot_create(member)),
                      {{member, std::nullopt, "", fs::file_type::symlink, "../elsewhere/kept.txt"},
                       {"../elsewhere/kept.txt", kept}},
                      [kept, member](const fs::path& at) {
                        fs::create_directory(at / ".." / "elsewhere");
                        mpqtest::write_file((at / ".." / "elsewhere" / "kept.txt").string(), kept);
                        fs::create_symlink("../elsewhere/kept.txt", at / member);
                      }}});
  }
  table.push_back({{"dangling_link_at_output_name_refused",
                    {{"good.mpq", one_file_archive("good.dat", text("good"))}},
                    "good.mpq good.dat\n",
                    with_file_open("good.mpq", "good.dat", cannot_create("good.dat")),
                    {{"good.dat", std::nullopt, "", fs::file_type::symlink, "absent/made.txt"},
                     {"absent", std::nullopt}},
                    [](const fs::path& at) { fs::create_symlink("absent/made.txt", at / "good.dat"); }}});
  table.push_back({{"fifo_with_a_reader_at_output_name_refused",
                    {{"good.mpq", one_file_archive("good.dat", text("good"))}},
                    "good.mpq good.dat\n",
                    with_file_open("good.mpq", "good.dat", cannot_create("good.dat")),
                    {{"good.dat", std::nullopt, "", fs::file_type::fifo}}},
                   [](const fs::path& at) -> std::unique_ptr<Alongside> {
                     return std::make_unique<FifoReader>(at / "good.dat");
                   }});
  const Bytes inside = text("inside the folder\n");
  table.push_back({{"folder_at_output_name_refused",
                    {{"good.mpq", one_file_archive("good.dat", text("good"))}},
                    "good.mpq good.dat\n",
                    with_file_open("good.mpq", "good.dat", cannot_create("good.dat")),
                    {{"good.dat", std::nullopt, "", fs::file_type::directory}, {"good.dat/inside.txt", inside}},
                    [inside](const fs::path& at) {
                      fs::create_directory(at / "good.dat");
                      mpqtest::write_file((at / "good.dat" / "inside.txt").string(), inside);
                    }}});

  return table;
}

// ---- The loop ----

class TranscriptTest : public testing::TestWithParam<Case> {};

struct Outcome {
  mpqtest::RunResult result;
  std::string helper_problems;
};

// One run in the working folder `at`, which the caller made, holding nothing.
Outcome run_case(const Case& c, const fs::path& at) {
  if (c.prepare) c.prepare(at);
  for (const Placed& archive : c.archives) mpqtest::write_file((at / archive.path).string(), archive.bytes);

  std::unique_ptr<Alongside> alongside = c.alongside ? c.alongside(at) : nullptr;
  std::thread helper;
  if (alongside) helper = std::thread([&alongside] { alongside->run(); });

  mpqtest::RunRequest request;
  request.program = c.refused_allocation ? VANTOREL_TOOL_NOMEM : VANTOREL_TOOL;
  request.folder = at.string();
  request.input = c.input;
  request.close_output_after = c.close_output_after;
  request.file_size_limit = c.file_size_limit;
  request.deadline_seconds = static_cast<int>(kDeadline.count());
  Outcome outcome{mpqtest::run_tool(request), {}};

  if (alongside) {
    alongside->stop();
    helper.join();
    outcome.helper_problems = alongside->problems();
  }
  return outcome;
}

constexpr int kRunsWhenTooLate = 10;

TEST_P(TranscriptTest, MatchesByteForByte) {
  const Case& c = GetParam();
  if (c.needs_fixtures) VANTOREL_NEEDS_FIXTURES();
  // The working folder is a subfolder, so that a case may place files beside it.
  TempFolder folder("vantorel-transcript");
  fs::path at;
  Outcome outcome;
  for (int run = 1;; ++run) {
    at = folder.path() / ("work" + std::to_string(run));
    fs::create_directory(at);
    outcome = run_case(c, at);
    if (c.transcript_if_too_late.empty() || outcome.result.output != c.transcript_if_too_late ||
        run == kRunsWhenTooLate) {
      break;
    }
  }

  EXPECT_EQ(outcome.helper_problems, "");
  const mpqtest::RunResult& result = outcome.result;
  EXPECT_TRUE(result.exited && result.exit_status == 0) << mpqtest::describe_end(result);
  const std::string expected =
      c.close_output_after ? c.transcript.substr(0, *c.close_output_after) : c.transcript;
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.errors, "");
  for (const Expected& file : c.files) check_file(at, file);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscriptTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
