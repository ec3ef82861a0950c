// SPDX-License-Identifier: MIT
// A checksum sector stored compressed (a method byte, then a zlib stream of
// one word a sector), as a writer stores it when that is shorter: its words
// check the sectors on every read path, and damage to it fails the read.
#include <gtest/gtest.h>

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

constexpr uint32_t kSector = 4096;
constexpr uint32_t kSectors = 64;

// Sectors alike, so their checksums are alike and pack well.
WriterFile repeated_sectors() {
  Bytes one(kSector);
  for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<uint8_t>("marine medic "[i % 13]);
  Bytes data;
  for (uint32_t s = 0; s < kSectors; ++s) data.insert(data.end(), one.begin(), one.end());
  WriterFile f{.name = "sound\\checked.wav", .data = data, .compression = mpqtest::kMethodZlib};
  f.sector_checksums = true;
  f.checksum_sector = mpqtest::ChecksumSector::zlib;
  return f;
}

struct Case {
  const char* what;
  std::function<void(WriterFile&)> change;
  std::function<void(Bytes&, mpqtest::WrittenLayout&)> damage;
  mpq::Status want;
  mpq::Check check;  // the failing read's reason
  uint32_t sector;    // and its sector (the first a damaged checksum sector would check)
};

TEST(ChecksumSector, ACompressedOneChecksEverySectorOnEveryPath) {
  const auto same = [](WriterFile&) {};
  const auto intact = [](Bytes&, mpqtest::WrittenLayout&) {};
  // The checksum sector lies between the last two entries of the sector table.
  const auto checksum_sector = [](const mpqtest::WrittenLayout& layout, uint32_t& begin, uint32_t& end) {
    const std::vector<uint32_t>& table = layout.files[0].sector_table;
    begin = table[kSectors];
    end = table[kSectors + 1];
  };
  const Case cases[] = {
      {"as written", same, intact, mpq::Status::ok, mpq::Check::none, 0},
      {"encrypted (the checksum sector is not)", [](WriterFile& f) { f.encrypted = true; }, intact, mpq::Status::ok,
       mpq::Check::none, 0},
      {"a stored checksum of 0 checks nothing", [](WriterFile& f) { f.checksum_values = {{5, 0}}; }, intact,
       mpq::Status::ok, mpq::Check::none, 0},
      {"a checksum that does not match", [](WriterFile& f) { f.checksum_values = {{5, 0x12345678}}; }, intact,
       mpq::Status::corrupt, mpq::Check::sector_checksum, 5},
      {"the checksum sector's zlib stream damaged", same,
       [&](Bytes& image, mpqtest::WrittenLayout& layout) {
         uint32_t begin = 0;
         uint32_t end = 0;
         checksum_sector(layout, begin, end);
         image[layout.files[0].data_offset + begin + 3] ^= 0x40;
       },
       mpq::Status::corrupt, mpq::Check::zlib_stream, 0},
      {"the checksum sector cut by a byte", same,
       [&](Bytes& image, mpqtest::WrittenLayout& layout) {
         uint32_t begin = 0;
         uint32_t end = 0;
         checksum_sector(layout, begin, end);
         mpqtest::set_sector_table_entry(image, layout, 0, kSectors + 1, end - 1);
       },
       mpq::Status::corrupt, mpq::Check::zlib_stream, 0},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{kSector}, size_t{1000}, size_t{kSector} * kSectors}) {
      WriterFile f = repeated_sectors();
      c.change(f);
      mpqtest::WrittenLayout layout;
      Bytes image = mpqtest::write_archive({f}, {.sector_shift = 3}, &layout);
      uint32_t begin = 0;
      uint32_t end = 0;
      checksum_sector(layout, begin, end);
      ASSERT_LT(end - begin, 4 * kSectors) << c.what << ": the checksum sector must be stored compressed";
      c.damage(image, layout);
      const std::string what = std::string(c.what) + ", pieces of " + std::to_string(piece);
      std::shared_ptr<const mpq::Archive> archive;
      ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << what;
      Bytes out;
      mpq::FailureReason reason;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, piece, out, &reason), c.want) << what << ": " << reason;
      if (c.want == mpq::Status::ok) {
        EXPECT_TRUE(out == f.data) << what;
      } else {
        EXPECT_EQ(reason.check, c.check) << what;
        EXPECT_EQ(reason.sector, c.sector) << what;
      }
    }
  }
}

}  // namespace
