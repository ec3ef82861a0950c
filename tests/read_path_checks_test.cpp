// SPDX-License-Identifier: MIT
// The checks on a sector hold on every read path: whole sectors read in runs,
// pieces that cut a sector (streamed from its start), and sectors longer than
// FileReader::kLargestWholeSector (streamed even when the piece holds them
// whole). Each damage is tried on each path, and a failed read of a sector's
// start leaves nothing behind that spoils a later, shorter read of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpq/reader.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;

struct ReadPath {
  const char* what;
  uint16_t sector_shift;
  size_t piece;
};

// 4 KiB sectors in whole-sector pieces; the same sectors in pieces of 1000
// bytes, none of which holds a sector whole; 2 MiB sectors in 4 MiB pieces.
const ReadPath kPaths[] = {
    {"whole sectors in runs", 3, 4096},
    {"pieces that cut every sector", 3, 1000},
    {"sectors over 1 MiB, streamed", 12, 4u << 20},
};
static_assert(mpq::FileReader::kLargestWholeSector < (512u << 12));

// Two and a bit sectors; sector 1 is the one each damage touches.
WriterFile checked_file(uint32_t sector) {
  WriterFile f{.name = "maps\\checked.bin", .data = mpqtest::text_like_bytes(2 * size_t{sector} + 777, sector),
               .compression = mpqtest::kMethodZlib};
  f.sector_checksums = true;
  return f;
}

struct Damage {
  const char* what;
  std::function<WriterFile(uint32_t sector)> file;
  mpq::Status want;
  mpq::Check check;  // the reason a failing read gives (at sector 1)
};

std::vector<Damage> damages() {
  return {
      {"checksums that match, encrypted",
       [](uint32_t sector) {
         WriterFile f = checked_file(sector);
         f.encrypted = true;
         return f;
       },
       mpq::Status::ok, mpq::Check::none},
      {"a stored checksum of 0 checks nothing",
       [](uint32_t sector) {
         WriterFile f = checked_file(sector);
         f.checksum_values = {{1, 0}};
         return f;
       },
       mpq::Status::ok, mpq::Check::none},
      {"a raw zero sector, whose Adler-32 of 0 is stored as all ones",
       [](uint32_t sector) {
         WriterFile f = checked_file(sector);
         std::fill(f.data.begin() + sector, f.data.begin() + 2 * sector, uint8_t{0});
         f.sector_forms = {{1, mpqtest::SectorForm::raw}};
         return f;
       },
       mpq::Status::ok, mpq::Check::none},
      {"checksum mismatch",
       [](uint32_t sector) {
         WriterFile f = checked_file(sector);
         f.checksum_values = {{1, 0x12345678}};
         return f;
       },
       mpq::Status::corrupt, mpq::Check::sector_checksum},
      {"checksum mismatch, encrypted",
       [](uint32_t sector) {
         WriterFile f = checked_file(sector);
         f.encrypted = true;
         f.checksum_values = {{1, 0x12345678}};
         return f;
       },
       mpq::Status::corrupt, mpq::Check::sector_checksum},
      {"checksum mismatch on a raw sector",
       [](uint32_t sector) {
         WriterFile f = checked_file(sector);
         f.sector_forms = {{1, mpqtest::SectorForm::raw}};
         f.checksum_values = {{1, 0x12345678}};
         return f;
       },
       mpq::Status::corrupt, mpq::Check::sector_checksum},
      {"compressed sector stored longer than the sector",
       [](uint32_t sector) {
         // Incompressible: the forced compressed form is longer than the sector.
         WriterFile f{.name = "maps\\noise.bin", .data = mpqtest::pattern_bytes(2 * size_t{sector} + 777, 77),
                      .compression = mpqtest::kMethodZlib};
         f.sector_forms = {{1, mpqtest::SectorForm::compressed}};
         return f;
       },
       mpq::Status::corrupt, mpq::Check::sector_stored_longer},
  };
}

TEST(ReadPathChecks, EveryDamageOnEveryPath) {
  for (const Damage& d : damages()) {
    for (const ReadPath& path : kPaths) {
      const uint32_t sector = 512u << path.sector_shift;
      const WriterFile f = d.file(sector);
      mpqtest::WrittenLayout layout;
      const Bytes image = mpqtest::write_archive({f}, {.sector_shift = path.sector_shift}, &layout);
      std::shared_ptr<const mpq::Archive> archive;
      ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << d.what << ", " << path.what;
      Bytes out;
      mpq::FailureReason reason;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, path.piece, out, &reason), d.want)
          << d.what << ", " << path.what << ": " << reason;
      if (d.want == mpq::Status::ok) {
        EXPECT_TRUE(out == f.data) << d.what << ", " << path.what;
      } else {
        EXPECT_EQ(reason.check, d.check) << d.what << ", " << path.what;
        EXPECT_EQ(reason.sector, 1u) << d.what << ", " << path.what;
        // Everything before the damaged sector was delivered. A sector's
        // checksum is summed as its bytes are decoded, so it fails the read
        // that reaches the sector's end: streamed in cut pieces, the pieces
        // before that came out (the tool deletes the output of a failed
        // read). Any other check fails before the sector's first byte.
        const size_t failing_byte = d.check == mpq::Check::sector_checksum ? 2 * size_t{sector} - 1 : sector;
        EXPECT_EQ(out.size(), failing_byte - failing_byte % path.piece) << d.what << ", " << path.what;
      }
    }
  }
}

// Sector 0's stored stream is cut to half (its end and sector 1's start move
// down): a read that needs the stream's end fails, and the next read of the
// sector's first bytes, which the half stream still gives, must succeed with
// them, not repeat the failure kept from the read before.
TEST(ReadPathChecks, AFailedReadOfASectorsStartLeavesAShorterOneWorking) {
  struct Case {
    const char* what;
    uint16_t sector_shift;
    size_t failing;  // the first read: cuts the sector, or holds a long one whole
    size_t shorter;
  };
  const Case cases[] = {
      {"a piece that cuts a 4 KiB sector", 3, 4000, 300},
      {"a 2 MiB sector, streamed", 12, 4u << 20, 1000},
      {"a 2 MiB sector cut by the piece", 12, (2u << 20) - 1, 64 * 1024 + 5},
  };
  for (const Case& c : cases) {
    const uint32_t sector = 512u << c.sector_shift;
    const WriterFile f{.name = "maps\\cut.bin", .data = mpqtest::text_like_bytes(2 * size_t{sector}, 3),
                       .compression = mpqtest::kMethodZlib};
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({f}, {.sector_shift = c.sector_shift}, &layout);
    ASSERT_FALSE(layout.files[0].raw_sectors[0]) << c.what;
    const uint32_t begin = layout.files[0].sector_table[0];
    const uint32_t half = (layout.files[0].sector_table[1] - begin) / 2;
    mpqtest::set_sector_table_entry(image, layout, 0, 1, begin + half);
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    mpq::FileEntry entry;
    ASSERT_EQ(archive->find_file(f.name, 0, entry), mpq::Status::ok) << c.what;
    std::unique_ptr<mpq::FileReader> reader;
    ASSERT_EQ(mpq::FileReader::open(archive, entry, reader), mpq::Status::ok) << c.what;

    Bytes piece(c.failing);
    size_t delivered = 0;
    EXPECT_EQ(reader->read(piece, delivered), mpq::Status::corrupt) << c.what;
    EXPECT_EQ(delivered, 0u) << c.what;
    EXPECT_EQ(reader->last_failure().sector, 0u) << c.what << ": " << reader->last_failure();
    EXPECT_EQ(reader->position(), 0u) << c.what;

    Bytes start(c.shorter);
    const mpq::Status again = reader->read(start, delivered);
    if (again != mpq::Status::ok) {
      ADD_FAILURE() << c.what << ": the shorter read failed: " << reader->last_failure();
      continue;
    }
    EXPECT_EQ(delivered, c.shorter) << c.what;
    EXPECT_TRUE(start == Bytes(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(c.shorter))) << c.what;
  }
}

}  // namespace
