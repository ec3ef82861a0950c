// SPDX-License-Identifier: MIT
// Consecutive whole sectors come in with one positioned read: the reads of a
// file's sector bytes are counted through a source that sees every read, so
// a fall back to one read per sector fails here. Runs stop at the piece's
// end, at a sector of the other kind (raw among packed), at the run buffer's
// bound, and before a damaged sector, which still fails with its own reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;

constexpr uint32_t kSector = 4096;  // the writer's default sector shift

// Text-like bytes every method packs to a fraction of their size.
Bytes text(size_t size, uint32_t seed) {
  const char words[] = "unit peon grunt footman knight archer tower farm mine ";
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(words[(i * 7 + seed + i / 977) % (sizeof words - 1)]);
  }
  return bytes;
}

// What the reader asked of the source inside [begin, end): the data sectors.
struct SectorReads {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t calls = 0;
  uint64_t largest = 0;
};

class CountingSource final : public mpq::ArchiveSource {
 public:
  CountingSource(Bytes bytes, SectorReads& reads) : inner_(std::move(bytes)), reads_(reads) {}
  uint64_t size() const override { return inner_.size(); }
  mpq::Status read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= reads_.begin && offset < reads_.end) {
      ++reads_.calls;
      reads_.largest = std::max<uint64_t>(reads_.largest, out.size());
    }
    return inner_.read_at(offset, out);
  }

 private:
  mpq::MemorySource inner_;
  SectorReads& reads_;
};

// Where the file's sector bytes lie: after the sector table up to the
// checksum sector when packed, the whole data when stored.
SectorReads sector_range(const mpqtest::WrittenLayout& layout, uint64_t file_size) {
  const mpqtest::WrittenFile& f = layout.files.at(0);
  if (f.sector_table.empty()) return {.begin = f.data_offset, .end = f.data_offset + file_size};
  const size_t sectors = (file_size + kSector - 1) / kSector;
  return {.begin = f.data_offset + f.sector_table.at(0), .end = f.data_offset + f.sector_table.at(sectors)};
}

struct Outcome {
  mpq::Status status = mpq::Status::ok;
  Bytes out;
  mpq::FailureReason reason;
  SectorReads reads;
};

using Damage = std::function<void(Bytes&, mpqtest::WrittenLayout&)>;

Outcome read_counted(const WriterFile& file, size_t piece, const Damage& damage = {}) {
  mpqtest::WrittenLayout layout;
  Bytes image = mpqtest::write_archive({file}, {}, &layout);
  if (damage) damage(image, layout);
  Outcome outcome;
  outcome.reads = sector_range(layout, file.data.size());
  std::shared_ptr<const mpq::Archive> archive;
  EXPECT_EQ(mpq::Archive::open(std::make_unique<CountingSource>(std::move(image), outcome.reads), archive),
            mpq::Status::ok);
  mpq::FileEntry entry;
  EXPECT_EQ(archive->find_file(file.name, 0, entry), mpq::Status::ok);
  std::unique_ptr<mpq::FileReader> reader;
  EXPECT_EQ(mpq::FileReader::open(archive, entry, reader), mpq::Status::ok);
  std::vector<uint8_t> buffer(piece);
  for (size_t delivered = 1; delivered > 0;) {
    outcome.status = reader->read(buffer, delivered);
    if (outcome.status != mpq::Status::ok) {
      outcome.reason = reader->last_failure();
      break;
    }
    outcome.out.insert(outcome.out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(delivered));
  }
  return outcome;
}

WriterFile packed(uint8_t methods, size_t size) {
  return WriterFile{.name = "runs.bin", .data = text(size, methods), .compression = methods};
}

WriterFile with(WriterFile f, const std::function<void(WriterFile&)>& change) {
  change(f);
  return f;
}

TEST(SectorRuns, ConsecutiveSectorsComeInWithOneReadEach) {
  constexpr size_t kPiece = 4 << 20;
  const auto raw_at = [](std::map<uint32_t, mpqtest::SectorForm> forms) {
    return [forms](WriterFile& f) { f.sector_forms = forms; };
  };
  struct Case {
    const char* what;
    WriterFile file;
    size_t piece;
    uint64_t reads;  // of sector bytes, whole file
  };
  const Case cases[] = {
      {"zlib, one piece", packed(mpqtest::kMethodZlib, 64 * kSector), kPiece, 1},
      {"zlib, pieces of four sectors", packed(mpqtest::kMethodZlib, 64 * kSector), 4 * kSector, 16},
      {"zlib, short last sector", packed(mpqtest::kMethodZlib, 64 * kSector + 100), 8 * kSector, 9},
      {"bzip2 then zlib, encrypted, checksums",
       with(packed(mpqtest::kMethodBzip2 | mpqtest::kMethodZlib, 64 * kSector),
            [](WriterFile& f) {
              f.encrypted = true;
              f.sector_checksums = true;
            }),
       kPiece, 1},
      {"PKWARE, key adjusted",
       with(packed(mpqtest::kMethodPkware, 64 * kSector), [](WriterFile& f) { f.key_adjusted = true; }), kPiece, 1},
      {"imploded, pieces of 16 sectors",
       WriterFile{.name = "runs.bin", .data = text(64 * kSector, 5), .imploded = true}, 16 * kSector, 4},
      {"LZMA", packed(mpqtest::kMethodLzma, 64 * kSector), kPiece, 1},
      // A raw sector among packed ones is a run of its own kind.
      {"a raw sector in the middle",
       with(packed(mpqtest::kMethodZlib, 64 * kSector), raw_at({{10, mpqtest::SectorForm::raw}})), kPiece, 3},
      {"raw sectors side by side, encrypted",
       with(packed(mpqtest::kMethodZlib, 64 * kSector),
            [](WriterFile& f) {
              f.encrypted = true;
              for (uint32_t s = 20; s < 30; ++s) f.sector_forms[s] = mpqtest::SectorForm::raw;
            }),
       kPiece, 3},
      {"stored, encrypted", WriterFile{.name = "runs.bin", .data = text(64 * kSector + 7, 1), .encrypted = true},
       kPiece, 1},
  };
  for (const Case& c : cases) {
    const Outcome got = read_counted(c.file, c.piece);
    EXPECT_EQ(got.status, mpq::Status::ok) << c.what << ": " << got.reason;
    EXPECT_TRUE(got.out == c.file.data) << c.what;
    EXPECT_EQ(got.reads.calls, c.reads) << c.what;
  }
}

// A piece that cuts sectors streams the cut ones, and those between still
// come in as one run: a few reads a piece, never one a sector.
TEST(SectorRuns, PiecesThatCutSectorsReadTheWholeOnesBetweenAsOneRun) {
  const size_t pieces[] = {4 * kSector + 1000, 9 * kSector - 1, 31 * kSector + kSector / 2};
  for (const bool checksums : {false, true}) {
    WriterFile file = packed(mpqtest::kMethodZlib, 256 * kSector + 300);
    file.encrypted = checksums;
    file.sector_checksums = checksums;
    for (const size_t piece : pieces) {
      const Outcome got = read_counted(file, piece);
      const std::string what = std::string(checksums ? "checksums, " : "") + "pieces of " + std::to_string(piece);
      EXPECT_EQ(got.status, mpq::Status::ok) << what << ": " << got.reason;
      EXPECT_TRUE(got.out == file.data) << what;
      // One run and the cut sector streamed (its checksum pass is one more).
      const uint64_t piece_count = (file.data.size() + piece - 1) / piece;
      EXPECT_LE(got.reads.calls, piece_count * (checksums ? 3 : 2)) << what;
    }
  }
}

// The run buffer holds at most kLargestRun stored bytes, so a long run of
// packed sectors comes in a few bounded reads; a sector longer than that on
// its own is one read of its length.
TEST(SectorRuns, PackedRunsStayWithinTheRunBuffer) {
  constexpr uint32_t kRun = mpq::FileReader::kLargestRun;
  WriterFile file{.name = "runs.bin", .data = mpqtest::pattern_bytes(2 << 20, 3), .compression = mpqtest::kMethodZlib};
  // Every other byte random: packs to about three quarters, never raw.
  for (size_t i = 0; i < file.data.size(); i += 2) file.data[i] = 'a';
  mpqtest::WrittenLayout layout;
  mpqtest::write_archive({file}, {}, &layout);
  ASSERT_EQ(std::count(layout.files[0].raw_sectors.begin(), layout.files[0].raw_sectors.end(), true), 0);
  const uint64_t stored = layout.files[0].sector_table.back() - layout.files[0].sector_table.front();
  ASSERT_GT(stored, 4u * kRun);
  const Outcome got = read_counted(file, 4 << 20);
  EXPECT_EQ(got.status, mpq::Status::ok) << got.reason;
  EXPECT_TRUE(got.out == file.data);
  EXPECT_LE(got.reads.largest, kRun);
  // Each run but the last leaves less than one sector's room unused.
  EXPECT_LE(got.reads.calls, stored / (kRun - kSector) + 1);
  EXPECT_GE(got.reads.calls, stored / kRun);
}

// Damage inside what would be one run: the sectors before it are read and
// decoded, and the read fails naming the damaged sector, as it would were
// every sector read alone.
TEST(SectorRuns, DamageInsideARunNamesItsSector) {
  struct Case {
    const char* what;
    WriterFile file;
    Damage damage;
    mpq::Status want;
    mpq::Check check;
    uint32_t sector;
  };
  const WriterFile zlib = packed(mpqtest::kMethodZlib, 64 * kSector);
  const WriterFile checksummed = with(zlib, [](WriterFile& f) {
    f.sector_checksums = true;
    f.checksum_values = {{17, 0x12345678}};
  });
  // Sector 30 incompressible, yet stored compressed: longer than it is.
  WriterFile longer = with(zlib, [](WriterFile& f) { f.sector_forms = {{30, mpqtest::SectorForm::compressed}}; });
  const Bytes noise = mpqtest::pattern_bytes(kSector, 77);
  std::copy(noise.begin(), noise.end(), longer.data.begin() + 30 * kSector);
  const Damage none = [](Bytes&, mpqtest::WrittenLayout&) {};
  const Case cases[] = {
      {"checksum mismatch", checksummed, none, mpq::Status::corrupt, mpq::Check::sector_checksum, 17},
      {"sector bytes flipped", zlib,
       [](Bytes& image, mpqtest::WrittenLayout& layout) {
         image[layout.files[0].data_offset + layout.files[0].sector_table[40] + 5] ^= 0x55;
       },
       mpq::Status::corrupt, mpq::Check::zlib_stream, 40},
      {"compressed sector longer than the sector", longer, none, mpq::Status::corrupt,
       mpq::Check::sector_stored_longer, 30},
  };
  for (const Case& c : cases) {
    const Outcome got = read_counted(c.file, 4 << 20, c.damage);
    EXPECT_EQ(got.status, c.want) << c.what;
    EXPECT_EQ(got.reason.check, c.check) << c.what;
    EXPECT_EQ(got.reason.sector, c.sector) << c.what;
  }
}

}  // namespace
