// SPDX-License-Identifier: MIT
// The tool's console texts, composed the way it prints them, and what a
// transcript test needs around a run: a temporary folder, the archives laid
// in it, and checks of the files left behind. Shared by the Linux and the
// Wine transcript tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/shared_data.h"
#include "writer/mpq_writer.h"

namespace mpqtest {

constexpr uint32_t kToolChunk = 4194304;

extern const std::string kBanner;
extern const std::string kArchivePrompt;
extern const std::string kFilePrompt;
extern const std::string kLanguageLine;
extern const std::string kFinalPrompt;

// Everything before the archive is opened (typed names are not echoed:
// standard input is a pipe).
std::string dialogue();
std::string output_name(std::string file);
std::string progress(uint32_t count);
std::string progress_lines(uint32_t size);  // one per chunk of at most 4 MiB
std::string size_line(const std::string& file, uint32_t size);
std::string output_opened(const std::string& file);
std::string output_closed(const std::string& file);
std::string output_deleted(const std::string& file);
std::string delete_failed(const std::string& file);
// The whole run once the file is open; `transfer` is what happens between
// "Opening file" and "Closing file".
std::string with_file_open(const std::string& archive, const std::string& file, const std::string& transfer);
std::string good_transfer(const std::string& file, uint32_t size);
std::string good_run(const std::string& archive, const std::string& file, uint32_t size);
std::string archive_missing(const std::string& archive);
std::string file_missing(const std::string& archive, const std::string& file);
std::string cannot_create(const std::string& file);
std::string read_error();
std::string write_error(const std::string& file);

Bytes one_file_archive(const std::string& name, const Bytes& data, uint8_t compression = 0,
                       WrittenLayout* layout = nullptr);
Bytes text(const std::string& s);

struct Placed {
  std::string path;
  Bytes bytes;
};

struct Expected {
  std::string path;
  std::optional<Bytes> bytes;  // nullopt: nothing of that name may exist (unless sha256 or type is given)
  std::string sha256 = {};     // for contents known only by their hash
  // Something other than a regular file that must still stand there (not
  // followed): a link, with its target as written, a FIFO or a folder.
  std::filesystem::file_type type = std::filesystem::file_type::regular;
  std::string link_target = {};
};

// One run of the tool: the archives laid in its folder, what is typed, the
// whole console output expected, and the files expected afterwards.
struct TranscriptCase {
  const char* name;
  std::vector<Placed> archives;
  std::string input;
  std::string transcript;
  std::vector<Expected> files;
  std::function<void(const std::filesystem::path&)> prepare = nullptr;  // links, folders, old outputs
  bool refused_allocation = false;  // run the variant whose read buffer is never obtained
  std::optional<size_t> close_output_after = std::nullopt;  // then only that much is captured
  std::optional<uint64_t> file_size_limit = std::nullopt;   // bytes, for every file the tool writes
  bool needs_fixtures = false;  // its archives come from the real ones: skipped without them
};

// Test names, not bytes, when a case is printed.
inline void PrintTo(const TranscriptCase& c, std::ostream* out) { *out << c.name; }

// The cases that read the same on every platform.
std::vector<TranscriptCase> common_transcript_cases();

// Checks one file left in folder against what was expected (gtest checks).
void check_file(const std::filesystem::path& folder, const Expected& expected);

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace mpqtest
