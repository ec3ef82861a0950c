// SPDX-License-Identifier: MIT
// The seven operations' results: success, failure, and handles that are
// null, stale or of the wrong kind, which must fail and never crash.
#include "archive/archive_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "writer/mpq_writer.h"

namespace {

namespace fs = std::filesystem;
using mpqtest::Bytes;

// GoogleTest builds a new fixture object for each test, so the archive is written afresh before
// each one and removed after it, and no open handle carries over.
class ArchiveLibrary : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // archive.
    path_ = (fs::temp_directory_path() / ("vantorel-library-" + std::to_string(getpid()) + ".mpq")).string();
    mpqtest::write_file(path_, mpqtest::write_archive({{.name = "dir\\file.txt", .data = kData}}));
  }
  void TearDown() override { fs::remove(path_); }

  // Initialized during construction, so it is ready when SetUp packs it into the archive.
  const Bytes kData = mpqtest::pattern_bytes(5000, 21);
  std::string path_;
};

TEST_F(ArchiveLibrary, OpensSizesReadsAndCloses) {
  ArchiveHandle archive = nullptr;
  ASSERT_NE(archive_open(path_.c_str(), 0, 0, &archive), 0);
  ArchiveFileHandle file = nullptr;
  ASSERT_NE(archive_open_file(archive, "dir\\file.txt", 0, &file), 0);
  // Starts nonzero, as read does below, so the checks for 0 and for the counts prove that the
  // calls wrote these values.
  uint32_t high = 77;
  EXPECT_EQ(archive_file_size(file, &high), kData.size());
  EXPECT_EQ(high, 0u);
  // Room for both requests in full (3000 + 5000), with a fill byte that would show a write past
  // the 5000 bytes of the file.
  Bytes out(8000, 0xEE);
  uint32_t read = 123;
  ASSERT_NE(archive_read_file(file, out.data(), 3000, &read, nullptr), 0);
  EXPECT_EQ(read, 3000u);
  // The handle keeps its position: this read starts at 3000, so only 5000 - 3000 = 2000 bytes
  // remain.
  ASSERT_NE(archive_read_file(file, out.data() + 3000, 5000, &read, nullptr), 0);
  EXPECT_EQ(read, 2000u) << "a read past the end delivers what is left";
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5000), kData);
  EXPECT_EQ(out[5000], 0xEE) << "nothing is written past what was delivered";
  EXPECT_EQ(archive_read_file(file, out.data(), 10, &read, nullptr), 0) << "at the end a read fails";
  EXPECT_EQ(read, 0u);
  EXPECT_NE(archive_close_file(file), 0);
  EXPECT_NE(archive_close(archive), 0);
}

TEST_F(ArchiveLibrary, BadHandlesFailWithoutCrashing) {
  ArchiveHandle archive = nullptr;
  ASSERT_NE(archive_open(path_.c_str(), 0, 0, &archive), 0);
  ArchiveFileHandle file = nullptr;
  ASSERT_NE(archive_open_file(archive, "dir\\file.txt", 0, &file), 0);
  uint32_t read = 9;
  Bytes out(16);

  // Wrong kinds: an archive handle where a file handle belongs and back.
  EXPECT_EQ(archive_file_size(archive, nullptr), kFileSizeFailure);
  EXPECT_EQ(archive_read_file(archive, out.data(), 16, &read, nullptr), 0);
  ArchiveFileHandle other = nullptr;
  EXPECT_EQ(archive_open_file(file, "dir\\file.txt", 0, &other), 0);
  // Both refused closes must leave their handles open, since the calls below still use them.
  EXPECT_EQ(archive_close_file(archive), 0);
  EXPECT_EQ(archive_close(file), 0);

  // Null handles and arguments.
  EXPECT_EQ(archive_file_size(nullptr, nullptr), kFileSizeFailure);
  EXPECT_EQ(archive_read_file(nullptr, out.data(), 16, &read, nullptr), 0);
  // Here file is still open, so the null buffer alone must make the read fail.
  EXPECT_EQ(archive_read_file(file, nullptr, 16, &read, nullptr), 0);
  EXPECT_EQ(archive_open_file(nullptr, "dir\\file.txt", 0, &other), 0);
  EXPECT_EQ(archive_open_file(archive, nullptr, 0, &other), 0);
  EXPECT_EQ(archive_open(nullptr, 0, 0, &archive), 0);
  EXPECT_EQ(archive_close_file(nullptr), 0);
  EXPECT_EQ(archive_close(nullptr), 0);

  // The archive closed under an open file: the file stays readable.
  EXPECT_NE(archive_close(archive), 0);
  // Expects bytes 0 to 15, so the refused reads above must not have moved the position.
  ASSERT_NE(archive_read_file(file, out.data(), 16, &read, nullptr), 0);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(kData.begin(), kData.begin() + 16));
  EXPECT_NE(archive_close_file(file), 0);

  // Stale handles: closed ones, and closed again.
  EXPECT_EQ(archive_file_size(file, nullptr), kFileSizeFailure);
  EXPECT_EQ(archive_read_file(file, out.data(), 16, &read, nullptr), 0);
  EXPECT_EQ(archive_close_file(file), 0);
  EXPECT_EQ(archive_close(archive), 0);
  EXPECT_EQ(archive_open_file(archive, "dir\\file.txt", 0, &other), 0);
}

TEST_F(ArchiveLibrary, FailuresOfTheOpens) {
  // An arbitrary non-null marker, only compared here: starting from null could not tell an
  // untouched output from one set to null.
  ArchiveHandle archive = reinterpret_cast<ArchiveHandle>(0x1234);
  EXPECT_EQ(archive_open((path_ + ".absent").c_str(), 0, 0, &archive), 0);
  EXPECT_EQ(archive, reinterpret_cast<ArchiveHandle>(0x1234)) << "a failed open writes no handle";
  ASSERT_NE(archive_open(path_.c_str(), 0, 0, &archive), 0);
  ArchiveFileHandle file = nullptr;
  EXPECT_EQ(archive_open_file(archive, "dir\\absent.txt", 0, &file), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_NE(archive_open_file(archive, "DIR/FILE.TXT", 0, &file), 0) << "case and slashes do not matter";
  archive_close_file(file);
  archive_close(archive);
}

// The locale the caller sets is the one each later open looks for: that
// copy, else the neutral one, else any. Set-locale answers with the locale
// it replaces (other programs use our Storm.dll and may rely on it). A file
// once open keeps its copy whatever is set afterwards.
TEST(ArchiveLocale, EachOpenLooksForTheLocaleSetBeforeIt) {
  const Bytes neutral = mpqtest::pattern_bytes(300, 31);
  const Bytes german = mpqtest::pattern_bytes(301, 32);
  const Bytes english = mpqtest::pattern_bytes(302, 33);
  const Bytes french_only = mpqtest::pattern_bytes(303, 34);
  const std::string path =
      (fs::temp_directory_path() / ("vantorel-locale-" + std::to_string(getpid()) + ".mpq")).string();
  // The neutral copy first, so that a lookup that ignores the locale finds it.
  mpqtest::write_file(path, mpqtest::write_archive({{.name = "lang.txt", .data = neutral, .locale = 0},
                                                     {.name = "lang.txt", .data = german, .locale = 0x407},
                                                     {.name = "lang.txt", .data = english, .locale = 0x409},
                                                     {.name = "french.txt", .data = french_only, .locale = 0x40c}}));
  const struct {
    uint32_t locale;
    const char* name;
    const Bytes& copy;
  } cases[] = {
      {0x409, "lang.txt", english},   {0x407, "lang.txt", german},      {0, "lang.txt", neutral},
      {0x410, "lang.txt", neutral},   {0x409, "french.txt", french_only}, {0x407, "lang.txt", german},
  };
  ArchiveHandle archive = nullptr;
  ASSERT_NE(archive_open(path.c_str(), 0, 0, &archive), 0);
  const uint32_t before = archive_set_locale(0x409);
  uint32_t previous = 0x409;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " for locale 0x" << std::hex << c.locale);
    EXPECT_EQ(archive_set_locale(c.locale), previous) << "set-locale answers with the locale it replaces";
    previous = c.locale;
    ArchiveFileHandle file = nullptr;
    ASSERT_NE(archive_open_file(archive, c.name, 0, &file), 0);
    // Set after the open: the open file keeps its copy.
    EXPECT_EQ(archive_set_locale(0x40c), c.locale);
    Bytes out(400, 0xEE);
    uint32_t read = 0;
    ASSERT_NE(archive_read_file(file, out.data(), static_cast<uint32_t>(out.size()), &read, nullptr), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + read), c.copy);
    EXPECT_EQ(archive_set_locale(c.locale), 0x40cu);
    archive_close_file(file);
  }
  EXPECT_EQ(archive_set_locale(before), previous);
  archive_close(archive);
  fs::remove(path);
}

}  // namespace
