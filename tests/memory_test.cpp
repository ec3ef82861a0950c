// SPDX-License-Identifier: MIT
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
#include <span>
#include <string>

#include <unistd.h>

#include "archive/archive_library.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/reader.h"
#include "tests/refusing_new.h"
#include "writer/mpq_writer.h"

namespace {

namespace fs = std::filesystem;
using mpqtest::Bytes;

constexpr const char* kName = "dir\\file.bin";
constexpr uint32_t kPiece = 1000;  // cuts sectors, so the scratch sector is used too

// Words with zero runs: every method, sparse included, has something to
// do, so the writer stores no sector raw and each codec is reached.
Bytes compressible(size_t size) {
  const Bytes noise = mpqtest::pattern_bytes(size, 7);
  static const char kWords[] = "unit peon grunt footman knight archer tower farm mine ";
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    const size_t phase = (i / 300) % 3;
    bytes[i] = phase == 0 ? static_cast<uint8_t>(kWords[(i * 7) % (sizeof kWords - 1)])
               : phase == 1 ? 0
                            : static_cast<uint8_t>('a' + noise[i] % 16);
  }
  return bytes;
}

struct Layout {
  const char* label;
  mpqtest::WriterFile file;
};

mpqtest::WriterFile sectored(uint8_t methods) {
  return {.name = kName, .data = compressible(9000), .compression = methods};
}

mpqtest::WriterFile single_unit(uint8_t methods) {
  return {.name = kName, .data = compressible(9000), .single_unit = true, .compression = methods};
}

// The layouts that allocate on different paths: stored sectors; each codec
// (its state and the stage buffers; bzip2's state comes through operator new
// and its refusal through the codec's no_memory) in sectors and in a single
// unit (the streaming pipeline); chains; checksums (their window); imploded.
std::vector<Layout> layouts() {
  using namespace mpqtest;
  mpqtest::WriterFile checksummed = sectored(kMethodZlib);
  checksummed.sector_checksums = true;
  mpqtest::WriterFile imploded{.name = kName, .data = compressible(9000), .imploded = true};
  mpqtest::WriterFile imploded_unit = imploded;
  imploded_unit.single_unit = true;
  mpqtest::WriterFile encrypted_unit = single_unit(kMethodZlib);
  encrypted_unit.encrypted = true;
  return {
      {"stored", {.name = kName, .data = compressible(9000)}},
      {"bzip2 sectors", sectored(kMethodBzip2)},
      {"zlib sectors", sectored(kMethodZlib)},
      {"LZMA sectors", sectored(kMethodLzma)},
      {"PKWARE sectors", sectored(kMethodPkware)},
      {"sparse sectors", sectored(kMethodSparse)},
      {"bzip2 over zlib sectors", sectored(kMethodBzip2 | kMethodZlib)},
      {"all four sectors", sectored(kMethodBzip2 | kMethodPkware | kMethodZlib | kMethodSparse)},
      {"zlib sectors with checksums", checksummed},
      {"imploded sectors", imploded},
      {"bzip2 single unit", single_unit(kMethodBzip2)},
      {"zlib single unit", single_unit(kMethodZlib)},
      {"LZMA single unit", single_unit(kMethodLzma)},
      {"PKWARE single unit", single_unit(kMethodPkware)},
      {"sparse single unit", single_unit(kMethodSparse)},
      {"all four single unit", single_unit(kMethodBzip2 | kMethodPkware | kMethodZlib | kMethodSparse)},
      {"imploded single unit", imploded_unit},
      {"encrypted zlib single unit", encrypted_unit},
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

// Every layout but the stored one reaches its codec: no sector is stored
// raw, or a refusal inside the codec would never be tried.
TEST(MemoryLayouts, EveryPackedLayoutReachesItsCodec) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.label);
    mpqtest::WrittenLayout written;
    (void)mpqtest::write_archive({layout.file}, {}, &written);
    const bool packed = layout.file.compression != 0 || layout.file.imploded;
    ASSERT_EQ(written.files.size(), 1u);
    for (const bool raw : written.files[0].raw_sectors) EXPECT_EQ(raw, !packed);
  }
}

std::unique_ptr<mpq::FileReader> open_reader(const Bytes& image) {
  std::shared_ptr<const mpq::Archive> archive;
  if (mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive) != mpq::Status::ok) return nullptr;
  mpq::FileEntry entry;
  if (archive->find_file(kName, 0, entry) != mpq::Status::ok) return nullptr;
  std::unique_ptr<mpq::FileReader> reader;
  if (mpq::FileReader::open(archive, entry, reader) != mpq::Status::ok) return nullptr;
  return reader;
}

// Reads out in pieces from `done` on, until the end, a failure or a throw;
// done follows the reads.
void read_pieces(mpq::FileReader& reader, std::span<uint8_t> out, size_t& done, mpq::Status& status) {
  status = mpq::Status::ok;
  while (done < out.size()) {
    size_t delivered = 0;
    status = reader.read(out.subspan(done, std::min<size_t>(kPiece, out.size() - done)), delivered);
    if (status != mpq::Status::ok || delivered == 0) break;
    done += delivered;
  }
}

std::string_view reason(const mpq::FileReader& reader) { return to_string(reader.last_failure().check); }

struct Interrupted {
  bool threw = false;
  size_t done = 0;
  mpq::Status status = mpq::Status::ok;
};

// The refusal ends as the throw leaves, before the test looks at it.
Interrupted read_refusing_after(mpq::FileReader& reader, std::span<uint8_t> out, int64_t granted) {
  Interrupted result;
  mpqtest::Refusal refusal(granted);
  try {
    read_pieces(reader, out, result.done, result.status);
  } catch (const std::bad_alloc&) {
    result.threw = true;
  }
  return result;
}

// Below the seven operations the reader lets the throw through, codec
// refusals included, and stays usable after it: a read that threw read
// nothing, and reading on from where the reads stood gives the file exactly.
// Each count refuses a later allocation, until one refuses none.
TEST(MemoryRetry, AReaderThatThrewBadAllocReadsExactlyWhenReadAgain) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.label);
    const Bytes image = mpqtest::write_archive({layout.file});
    bool refused = true;
    for (int64_t granted = 0; granted < 10000 && refused; ++granted) {
      SCOPED_TRACE("allocations granted: " + std::to_string(granted));
      std::unique_ptr<mpq::FileReader> reader = open_reader(image);
      ASSERT_NE(reader, nullptr);
      Bytes out(layout.file.data.size());
      const Interrupted first = read_refusing_after(*reader, out, granted);
      refused = first.threw;
      const bool packed = layout.file.compression != 0 || layout.file.imploded;
      if (granted == 0 && packed) {
        EXPECT_TRUE(first.threw) << "a packed file read with no memory at all";
      }
      ASSERT_EQ(first.status, mpq::Status::ok) << reason(*reader);
      ASSERT_EQ(reader->position(), first.done);
      mpq::Status status = mpq::Status::ok;
      size_t done = first.done;
      read_pieces(*reader, out, done, status);
      ASSERT_EQ(status, mpq::Status::ok) << reason(*reader);
      ASSERT_EQ(done, out.size());
      ASSERT_EQ(out, layout.file.data);
    }
    EXPECT_FALSE(refused) << "no allocation budget let the file through";
  }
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
