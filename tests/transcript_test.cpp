// SPDX-License-Identifier: MIT
// The built tool end to end, as a user without a terminal runs it: each case
// lays archives in a fresh folder, types its input, and compares the whole
// console transcript and every file it cares about byte for byte, with exit
// status 0 on every path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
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
  // System calls of the tool made to fail by the tests' preload library
  // (support/fault_shim.cpp), each "call:errno:nth:path".
  std::vector<std::string> faults = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// ---- Faults of the file system, through the preload library ----

std::string fault(const char* call, int error, int nth, const std::string& path) {
  return std::string(call) + ":" + std::to_string(error) + ":" + std::to_string(nth) + ":" + path;
}

Case fault_case(const char* name, const Placed& archive, const std::string& member, const std::string& transfer,
                std::vector<Expected> files, std::vector<std::string> faults) {
  Case c{{name, {archive}, archive.path + " " + member + "\n", with_file_open(archive.path, member, transfer),
          std::move(files)}};
  c.faults = std::move(faults);
  return c;
}

// What the tool says is what is on disk when the file system fails it: a
// close that loses the writes is a failed write; a failed copy is emptied
// before it is deleted, and a delete that fails says so; a refused output
// leaves nothing; without locks the share rule still holds.
void add_fault_cases(std::vector<Case>& table) {
  const std::string member = "fault.bin";
  const Bytes data = mpqtest::pattern_bytes(5000, 12);
  const Placed archive{"fault.mpq", one_file_archive(member, data)};
  const uint32_t size = static_cast<uint32_t>(data.size());
  const std::string head = output_opened(member) + size_line(member, size);

  const struct {
    const char* name;
    int error;
  } close_errors[] = {{"close_of_output_fails_eio", EIO},
                      {"close_of_output_fails_enospc", ENOSPC},
                      {"close_of_output_fails_edquot", EDQUOT}};
  for (const auto& e : close_errors) {
    table.push_back(fault_case(e.name, archive, member,
                               head + progress(size) + write_error(member) + output_closed(member) +
                                   output_deleted(member),
                               {{member, std::nullopt}}, {fault("close", e.error, 1, member)}));
  }
  const Placed empty_archive{"void.mpq", one_file_archive("empty.bin", {})};
  table.push_back(fault_case("close_of_empty_output_fails", empty_archive, "empty.bin",
                             output_opened("empty.bin") + size_line("empty.bin", 0) + write_error("empty.bin") +
                                 output_closed("empty.bin") + output_deleted("empty.bin"),
                             {{"empty.bin", std::nullopt}}, {fault("close", EIO, 1, "empty.bin")}));
  // The close is the only failure: EINTR still closes the descriptor on
  // Linux, and what was written stands.
  table.push_back(fault_case("close_of_output_interrupted", archive, member,
                             head + progress(size) + output_closed(member), {{member, data}},
                             {fault("close", EINTR, 1, member)}));

  // The second chunk's write fails with the first 4 MiB on disk; then the
  // delete fails as well: the name stays, holding nothing.
  const std::string big_member = "two.bin";
  const Bytes big = mpqtest::pattern_bytes(kChunk + 1000, 13);
  const Placed big_archive{"two.mpq", one_file_archive(big_member, big)};
  const std::string big_failed = output_opened(big_member) + size_line(big_member, kChunk + 1000) +
                                 progress(kChunk) + write_error(big_member) + progress(1000) +
                                 output_closed(big_member);
  const struct {
    const char* name;
    const char* call;
    int error;
  } delete_errors[] = {{"delete_fails_eio", "unlink", EIO},
                       {"delete_fails_ebusy", "unlink", EBUSY},
                       {"delete_fails_erofs", "unlink", EROFS},
                       {"delete_fails_eacces", "unlink", EACCES},
                       {"delete_fails_at_its_identity_check", "lstat", EIO}};
  for (const auto& e : delete_errors) {
    table.push_back(fault_case(e.name, big_archive, big_member, big_failed + mpqtest::delete_failed(big_member),
                               {{big_member, Bytes{}}},
                               {fault("write", ENOSPC, 2, big_member), fault(e.call, e.error, 0, big_member)}));
  }
  // Emptying the output is only a safeguard: when it fails, the delete
  // still removes the file.
  table.push_back(fault_case("emptying_a_failed_output_fails", big_archive, big_member,
                             big_failed + output_deleted(big_member), {{big_member, std::nullopt}},
                             {fault("write", ENOSPC, 2, big_member), fault("ftruncate", EIO, 0, big_member)}));
  // After a failed close there is no handle left to empty the file through:
  // a delete that fails then leaves the bytes, and says so.
  table.push_back(fault_case("close_and_delete_fail", archive, member,
                             head + progress(size) + write_error(member) + output_closed(member) +
                                 mpqtest::delete_failed(member),
                             {{member, data}}, {fault("close", EIO, 1, member), fault("unlink", EIO, 0, member)}));

  // The output's identity cannot be read: refused, and nothing is left, or
  // the older file of that name stays as it was.
  table.push_back(fault_case("output_identity_unreadable_leaves_nothing", archive, member, cannot_create(member),
                             {{member, std::nullopt}}, {fault("fstat", EIO, 0, member)}));
  const Bytes older = text("an older file of that name\n");
  Case kept = fault_case("output_identity_unreadable_keeps_the_older_file", archive, member, cannot_create(member),
                         {{member, older}}, {fault("fstat", EIO, 0, member)});
  kept.prepare = [older, member](const fs::path& at) { mpqtest::write_file((at / member).string(), older); };
  table.push_back(kept);

  // A file system without locks: the output goes unlocked, and the open
  // archive is still refused as the output (by the table of open inputs).
  table.push_back(fault_case("without_locks_extracts", archive, member, head + progress(size) + output_closed(member),
                             {{member, data}}, {fault("flock", ENOLCK, 0, "*")}));
  const Bytes self_archive = one_file_archive("a\\b.mpq", mpqtest::pattern_bytes(2000, 9));
  table.push_back(fault_case("without_locks_extraction_onto_the_archive_refused", {"a_b.mpq", self_archive},
                             "a\\b.mpq", cannot_create("a\\b.mpq"), {{"a_b.mpq", self_archive}},
                             {fault("flock", ENOLCK, 0, "*")}));
}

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

  add_fault_cases(table);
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
  if (!c.faults.empty()) {
    std::string faults;
    for (const std::string& f : c.faults) faults += (faults.empty() ? "" : ";") + f;
    request.environment = {"LD_PRELOAD=" VANTOREL_FAULT_SHIM, "VANTOREL_FAULTS=" + faults};
    // A sanitizer build's runtime wants to come first; the library holds no
    // memory of the tool's, so it may come before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    request.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                  (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
  }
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
