// Running out of memory: the reader throws std::bad_alloc, and the seven
// operations turn it into their failure result. This binary replaces
// operator new with one that can be told to refuse every allocation after
// the next N (tests/refusing_new.cpp), so each allocation on the way is
// refused in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>

#include "archive/archive_library.h"
#include "mpq/archive.h"
#include "mpq/file_reader.h"
#include "mpq/sector_decoder.h"
#include "tests/refusing_new.h"
#include "writer/mpq_writer.h"

namespace {

namespace fs = std::filesystem;
using mpqtest::Bytes;

constexpr const char* kName = "dir\\file.bin";
constexpr uint32_t kPiece = 1000;  // cuts sectors, so the scratch sector is used too

struct Layout {
  const char* label;
  mpqtest::WriterFile file;
};

// The layouts that allocate on different paths: stored sectors, a bzip2 +
// zlib chain (codec state and stage buffers; bzip2's state comes through
// operator new and its refusal through the codec's no_memory), checksums
// (their window), and a packed single unit (the streaming pipeline).
std::vector<Layout> layouts() {
  const Bytes data = mpqtest::pattern_bytes(9000, 7);
  return {
      {"stored", {.name = kName, .data = data}},
      {"bzip2 over zlib", {.name = kName, .data = data, .compression = mpqtest::kMethodBzip2 | mpqtest::kMethodZlib}},
      {"zlib with checksums",
       {.name = kName, .data = data, .compression = mpqtest::kMethodZlib, .sector_checksums = true}},
      {"bzip2 single unit",
       {.name = kName, .data = data, .single_unit = true, .compression = mpqtest::kMethodBzip2}},
  };
}

class Memory : public testing::Test {
 protected:
  void write(const mpqtest::WriterFile& file) {
    path_ = (fs::temp_directory_path() / ("vantorel-memory-" + std::to_string(getpid()) + ".mpq")).string();
    mpqtest::write_file(path_, mpqtest::write_archive({file}));
  }
  void TearDown() override {
    if (!path_.empty()) fs::remove(path_);
  }
  std::string path_;
};

// Open, open_file and the reads, all through the seven operations, into out
// (made before any refusal); true when every step succeeded and the bytes
// are the file's.
bool extract(const std::string& path, const Bytes& expected, Bytes& out) {
  ArchiveHandle archive = nullptr;
  if (archive_open(path.c_str(), 0, 0, &archive) == 0) return false;
  ArchiveFileHandle file = nullptr;
  bool whole = archive_open_file(archive, kName, 0, &file) != 0;
  size_t done = 0;
  while (whole && done < expected.size()) {
    uint32_t read = 0;
    whole = archive_read_file(file, out.data() + done, kPiece, &read, nullptr) != 0;
    done += read;
  }
  if (file != nullptr) archive_close_file(file);
  archive_close(archive);
  return whole && done == expected.size() && std::equal(expected.begin(), expected.end(), out.begin());
}

TEST_F(Memory, EachRefusedAllocationFailsTheOperationThenAllSucceed) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.label);
    write(layout.file);
    Bytes out(layout.file.data.size() + kPiece);
    // Each count refuses a later allocation; the first count that refuses
    // nothing must give the whole file.
    bool succeeded = false;
    for (int64_t granted = 0; granted < 10000 && !succeeded; ++granted) {
      bool refused = false;
      {
        mpqtest::Refusal refusal(granted);
        succeeded = extract(path_, layout.file.data, out);
        refused = refusal.refused_any();
      }
      if (succeeded) {
        EXPECT_FALSE(refused) << "after " << granted << " allocations a refused one still came out as success";
      }
    }
    EXPECT_TRUE(succeeded) << "no allocation budget let the file through";
  }
}

// The refusal ends as the throw leaves, before the test looks at it.
void read_refusing_all(mpq::FileReader& reader, Bytes& out, size_t& delivered) {
  mpqtest::Refusal refusal(0);
  (void)reader.read(out, delivered);
}

// Below the seven operations the reader lets the throw through, codec
// refusals included, and stays usable after it.
TEST_F(Memory, TheReaderThrowsBadAllocAndCanRetry) {
  const mpqtest::WriterFile file{.name = kName,
                                 .data = mpqtest::pattern_bytes(9000, 3),
                                 .compression = mpqtest::kMethodBzip2 | mpqtest::kMethodZlib};
  const Bytes image = mpqtest::write_archive({file});
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  ASSERT_EQ(archive->find_file(kName, 0, entry), mpq::Status::ok);
  std::unique_ptr<mpq::FileReader> reader;
  ASSERT_EQ(mpq::FileReader::open(archive, entry, reader), mpq::Status::ok);
  Bytes out(file.data.size());
  size_t delivered = 0;
  EXPECT_THROW(read_refusing_all(*reader, out, delivered), std::bad_alloc);
  EXPECT_EQ(delivered, 0u);
  ASSERT_EQ(reader->read(out, delivered), mpq::Status::ok);
  EXPECT_EQ(delivered, out.size());
  EXPECT_EQ(out, file.data);
}

}  // namespace

namespace {

// The codecs cannot throw; where one reports running out of memory, the
// reader's one mapping of their results throws instead.
TEST(MemoryRule, ACodecsNoMemoryBecomesBadAlloc) {
  EXPECT_THROW((void)mpq::from_codec(codec::DecodeStatus::no_memory), std::bad_alloc);
  EXPECT_EQ(mpq::from_codec(codec::DecodeStatus::ok), mpq::Status::ok);
  EXPECT_EQ(mpq::from_codec(codec::DecodeStatus::corrupt), mpq::Status::corrupt);
}

}  // namespace
