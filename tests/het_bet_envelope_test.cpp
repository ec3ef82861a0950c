// SPDX-License-Identifier: MIT
// A format 4 header that overstates a HET or BET table's stored size: a
// payload stored at least as long as the envelope's payload size is read
// plain, and only that long, so both lookups keep working.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mpq/common/failure_reason.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;

// Where a format 4 header keeps the stored sizes of the HET and BET tables.
constexpr uint64_t kHetStoredSize = 0x5C;
constexpr uint64_t kBetStoredSize = 0x64;

void put_u64(Bytes& image, uint64_t at, uint64_t value) {
  mpqtest::put_u32(image, at, static_cast<uint32_t>(value));
  mpqtest::put_u32(image, at + 4, static_cast<uint32_t>(value >> 32));
}

std::vector<WriterFile> files() {
  std::vector<WriterFile> out;
  for (int i = 0; i < 12; ++i) {
    out.push_back(WriterFile{.name = "maps\\file" + std::to_string(i) + ".txt",
                             .data = mpqtest::pattern_bytes(300 + 97 * i, i)});
  }
  return out;
}

TEST(HetBetEnvelope, StoredSizesOverstatedBy16KeepBothLookupsWorking) {
  struct Case {
    const char* what;
    uint64_t het_over;
    uint64_t bet_over;
    bool compressed;
  };
  const Case cases[] = {
      {"as written", 0, 0, false},
      {"HET stored 16 bytes over", 16, 0, false},
      {"BET stored 16 bytes over", 0, 16, false},
      {"both stored 16 bytes over", 16, 16, false},
      // A compressed payload is taken as stored at the stated size: an
      // overstated one also decrypts the words after it, which reach into
      // a payload whose length is not whole words, so no row overstates it.
      {"payloads compressed", 0, 0, true},
  };
  const std::vector<WriterFile> written = files();
  for (const Case& c : cases) {
    mpqtest::WriterOptions options{.format_version = 3, .het_bet_tables = true, .classic_tables = false};
    options.het_hash_bits = 64;
    options.compress_het_bet = c.compressed;
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive(written, options, &layout);
    ASSERT_EQ(layout.het_compressed, c.compressed) << c.what;
    ASSERT_EQ(layout.bet_compressed, c.compressed) << c.what;
    // Bytes after the last table, so that the overstated sizes still lie inside the file.
    image.resize(image.size() + 16, 0xEE);
    put_u64(image, layout.header_offset + kHetStoredSize, layout.het_stored_size + c.het_over);
    put_u64(image, layout.header_offset + kBetStoredSize, layout.bet_stored_size + c.bet_over);
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    ASSERT_EQ(archive->header().format, 4u) << c.what;
    for (const WriterFile& f : written) {
      Bytes out;
      mpq::FailureReason reason;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4096, out, &reason), mpq::Status::ok)
          << c.what << ", " << f.name << ": " << reason;
      EXPECT_TRUE(out == f.data) << c.what << ", " << f.name;
    }
    mpq::FileEntry entry;
    mpq::FailureReason why;
    EXPECT_EQ(archive->find_file("maps\\absent.txt", 0, entry, why), mpq::Status::not_found) << c.what << ": " << why;
    EXPECT_EQ(archive->find_file(written[0].name, 0, entry, why), mpq::Status::ok) << c.what << ": " << why;
  }
}

}  // namespace
