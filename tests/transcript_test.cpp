// The built tool end to end, as a user without a terminal runs it: each case
// lays archives in a fresh folder, types its input, and compares the whole
// console transcript and every file it cares about byte for byte, with exit
// status 0 on every path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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

#include "tests/support/mpq_writer.h"
#include "tests/support/run_tool.h"
#include "tests/support/transcript.h"

namespace {

namespace fs = std::filesystem;
using mpqtest::Bytes;
using namespace std::string_literals;

constexpr uint32_t kChunk = mpqtest::kToolChunk;
using mpqtest::check_file;
using mpqtest::Expected;
using mpqtest::good_run;
using mpqtest::one_file_archive;
using mpqtest::output_closed;
using mpqtest::output_deleted;
using mpqtest::output_opened;
using mpqtest::Placed;
using mpqtest::progress;
using mpqtest::size_line;
using mpqtest::TempFolder;
using mpqtest::with_file_open;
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
// truncates it. The output is a FIFO, which makes that race a handshake: its
// first byte proves the first chunk was read, and the tool cannot finish
// writing it (nor read the second) until the FIFO is drained, which starts
// only after the archive was cut back to the end of the first chunk.
class ShrinkAfterFirstChunk final : public Alongside {
 public:
  ShrinkAfterFirstChunk(fs::path archive, const fs::path& output, uint64_t cut, Bytes first_chunk)
      : archive_(std::move(archive)), cut_(cut), expected_(std::move(first_chunk)) {
    if (mkfifo(output.c_str(), 0600) != 0) {
      problem_ = "mkfifo failed";
      return;
    }
    // Open before the tool starts: a FIFO without a reader is refused as output.
    fifo_ = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) problem_ = "cannot open the FIFO";
  }
  ~ShrinkAfterFirstChunk() override {
    for (int fd : {fifo_, stop_pipe_[0], stop_pipe_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  void run() override {
    if (!problem_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd watched[2] = {{fifo_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(watched, 2, static_cast<int>(left.count())) <= 0) continue;
      if (watched[0].revents != 0) {
        if (!cut_done_) {
          cut_done_ = truncate(archive_.c_str(), static_cast<off_t>(cut_)) == 0;
          if (!cut_done_) problem_ = "cannot truncate the archive";
        }
        const ssize_t got = read(fifo_, buffer, sizeof buffer);
        if (got > 0) received_.insert(received_.end(), buffer, buffer + got);
        if (got == 0) return;  // the tool closed its output
        continue;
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
    if (!cut_done_) return "the tool never wrote to its output, so the archive was never cut";
    if (received_ != expected_) {
      return "the output received " + std::to_string(received_.size()) + " bytes, not the first chunk's " +
             std::to_string(expected_.size());
    }
    return {};
  }

 private:
  fs::path archive_;
  uint64_t cut_;
  Bytes expected_;
  int fifo_ = -1;
  int stop_pipe_[2] = {-1, -1};
  bool cut_done_ = false;
  Bytes received_;
  std::string problem_;
};

// ---- The table ----

struct Case : mpqtest::TranscriptCase {
  // Something the test does while the tool runs.
  std::function<std::unique_ptr<Alongside>(const fs::path&)> alongside = nullptr;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
  std::vector<Case> table;
  for (const mpqtest::TranscriptCase& common : mpqtest::common_transcript_cases(VANTOREL_FIXTURES)) {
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
  const Bytes first_chunk(big.begin(), big.begin() + kChunk);
  table.push_back({{"read_failure_in_second_chunk_deletes_output",
                    {{"big.mpq", big_archive}},
                    "big.mpq big.dat\n",
                    with_file_open("big.mpq", "big.dat",
                                   output_opened("big.dat") + size_line("big.dat", 5 * 1024 * 1024) + progress(kChunk) +
                                       "Error: An error occurred while reading from the archive\r\n" + progress(0) +
                                       output_closed("big.dat") + output_deleted("big.dat")),
                    {{"big.dat", std::nullopt}}},
                   [cut, first_chunk](const fs::path& at) -> std::unique_ptr<Alongside> {
                     return std::make_unique<ShrinkAfterFirstChunk>(at / "big.mpq", at / "big.dat", cut, first_chunk);
                   }});

  // The same failure from damage laid down beforehand: a zlib sector past
  // the first chunk whose bytes were changed fails its decoding.
  mpqtest::WriterFile packed{.name = "packed.dat", .data = Bytes(5 * 1024 * 1024, 'z')};
  for (size_t i = 0; i < packed.data.size(); i += 97) packed.data[i] = static_cast<uint8_t>(i >> 8);
  packed.compression = mpqtest::kMethodZlib;
  mpqtest::WrittenLayout packed_layout;
  Bytes packed_archive = mpqtest::write_archive({packed}, {}, &packed_layout);
  const uint32_t second_chunk_sector = kChunk / 4096 + 3;
  packed_archive.at(packed_layout.files[0].data_offset + packed_layout.files[0].sector_table.at(second_chunk_sector) + 4) ^= 0xFF;
  table.push_back({{"corrupt_sector_in_second_chunk_deletes_output",
                    {{"packed.mpq", packed_archive}},
                    "packed.mpq packed.dat\n",
                    with_file_open("packed.mpq", "packed.dat",
                                   output_opened("packed.dat") + size_line("packed.dat", 5 * 1024 * 1024) +
                                       progress(kChunk) + "Error: An error occurred while reading from the archive\r\n" +
                                       progress(0) + output_closed("packed.dat") + output_deleted("packed.dat")),
                    {{"packed.dat", std::nullopt}}}});

  table.push_back({{"write_failure_deletes_output",
                    {{"full.mpq", one_file_archive("full.bin", mpqtest::pattern_bytes(1000, 8))}},
                    "full.mpq full.bin\n",
                    with_file_open("full.mpq", "full.bin",
                                   output_opened("full.bin") + size_line("full.bin", 1000) +
                                       "Error: An error occurred while writing to file full.bin\r\n" + progress(1000) +
                                       output_closed("full.bin") + output_deleted("full.bin")),
                    {{"full.bin", std::nullopt}},
                    [](const fs::path& at) { fs::create_symlink("/dev/full", at / "full.bin"); }}});

  return table;
}

// ---- The loop ----

class TranscriptTest : public testing::TestWithParam<Case> {};

TEST_P(TranscriptTest, MatchesByteForByte) {
  const Case& c = GetParam();
  TempFolder folder("vantorel-transcript");
  if (c.prepare) c.prepare(folder.path());
  for (const Placed& archive : c.archives) mpqtest::write_file((folder.path() / archive.path).string(), archive.bytes);

  std::unique_ptr<Alongside> alongside = c.alongside ? c.alongside(folder.path()) : nullptr;
  std::thread helper;
  if (alongside) helper = std::thread([&alongside] { alongside->run(); });

  mpqtest::RunRequest request;
  request.program = c.refused_allocation ? VANTOREL_TOOL_NOMEM : VANTOREL_TOOL;
  request.folder = folder.path().string();
  request.input = c.input;
  request.close_output_after = c.close_output_after;
  request.deadline_seconds = static_cast<int>(kDeadline.count());
  const mpqtest::RunResult result = mpqtest::run_tool(request);

  if (alongside) {
    alongside->stop();
    helper.join();
    EXPECT_EQ(alongside->problems(), "");
  }
  EXPECT_TRUE(result.exited && result.exit_status == 0) << mpqtest::describe_end(result);
  const std::string expected =
      c.close_output_after ? c.transcript.substr(0, *c.close_output_after) : c.transcript;
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.errors, "");
  for (const Expected& file : c.files) check_file(folder.path(), file);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscriptTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
