#include "tests/support/transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "tests/support/sha256.h"

namespace mpqtest {

namespace fs = std::filesystem;

const std::string kBanner =
    "Vantorel, written by the Vantorel developers\r\n"
    "This simple console application demonstrates how to extract a file from an\r\n"
    "MPQ archive using the Storm.dll API.\r\n"
    "\r\n";
const std::string kArchivePrompt = "Enter name of MPQ archive to extract file from: ";
const std::string kFilePrompt = "\r\nEnter name of file to extract from MPQ: ";
const std::string kLanguageLine = "\r\nSetting language code to English...\r\n";
const std::string kFinalPrompt = "\r\nPress any key to continue...\r\n";

std::string dialogue() { return kBanner + kArchivePrompt + kFilePrompt + kLanguageLine; }

std::string output_name(std::string file) {
  std::replace(file.begin(), file.end(), '\\', '_');
  return file;
}

std::string progress(uint32_t count) { return "Reading/writing " + std::to_string(count) + " bytes...\r\n"; }

std::string progress_lines(uint32_t size) {
  std::string lines;
  for (uint32_t left = size; left != 0; left -= std::min(left, kToolChunk)) {
    lines += progress(std::min(left, kToolChunk));
  }
  return lines;
}

std::string size_line(const std::string& file, uint32_t size) {
  return "File " + file + " is " + std::to_string(size) + " bytes...\r\n";
}

std::string output_opened(const std::string& file) { return "Opening output file " + output_name(file) + "...\r\n"; }
std::string output_closed(const std::string& file) { return "Closing output file " + output_name(file) + "...\r\n"; }
std::string output_deleted(const std::string& file) { return "Deleting output file " + output_name(file) + "...\r\n"; }

std::string with_file_open(const std::string& archive, const std::string& file, const std::string& transfer) {
  return dialogue() + "Opening archive " + archive + "...\r\n" + "Opening file " + file + " in archive...\r\n" +
         transfer + "Closing file " + file + " in archive...\r\n" + "Closing archive " + archive + "...\r\n" +
         kFinalPrompt;
}

std::string good_transfer(const std::string& file, uint32_t size) {
  return output_opened(file) + size_line(file, size) + progress_lines(size) + output_closed(file);
}

std::string good_run(const std::string& archive, const std::string& file, uint32_t size) {
  return with_file_open(archive, file, good_transfer(file, size));
}

std::string archive_missing(const std::string& archive) {
  return dialogue() + "Error: Cannot open archive " + archive + "!\r\n" + kFinalPrompt;
}

std::string file_missing(const std::string& archive, const std::string& file) {
  return dialogue() + "Opening archive " + archive + "...\r\n" + "Error: File " + file +
         " does not exist in archive " + archive + "!\r\n" + "Closing archive " + archive + "...\r\n" +
         kFinalPrompt;
}

std::string cannot_create(const std::string& file) {
  return "Error: Cannot open file " + output_name(file) + " on hard drive\r\n";
}

Bytes one_file_archive(const std::string& name, const Bytes& data, uint8_t compression, WrittenLayout* layout) {
  WriterFile file;
  file.name = name;
  file.data = data;
  file.compression = compression;
  return write_archive({file}, {}, layout);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

namespace {

// Where two byte strings part, for a message that stays short on big files.
std::string difference(const Bytes& actual, const Bytes& expected) {
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return std::to_string(actual.size()) + " bytes where " + std::to_string(expected.size()) +
         " were expected; first difference at offset " + std::to_string(parted.first - actual.begin());
}

}  // namespace

void check_file(const fs::path& folder, const Expected& expected) {
  const fs::path path = folder / expected.path;
  std::error_code error;
  const bool present = fs::exists(fs::symlink_status(path, error));
  if (!expected.sha256.empty()) {
    ASSERT_TRUE(present) << expected.path << " is missing";
    EXPECT_EQ(sha256_hex(read_file(path.string())), expected.sha256) << expected.path;
    return;
  }
  if (!expected.bytes) {
    EXPECT_FALSE(present) << expected.path << " should not exist";
    return;
  }
  ASSERT_TRUE(present) << expected.path << " is missing";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << expected.path << " is not a plain file";
  const Bytes actual = read_file(path.string());
  EXPECT_TRUE(actual == *expected.bytes) << expected.path << ": " << difference(actual, *expected.bytes);
}

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace mpqtest
