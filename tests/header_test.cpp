// SPDX-License-Identifier: MIT
// Finding the archive in a file and tolerating the bent headers and tables
// that circulate: prefixes, user-data blocks, decoys, junk counts, tables
// that run past the end.
#include <gtest/gtest.h>

#include <functional>

#include "base/byte_order.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;

// Writes small archives, bends their header, tables or length in memory, and checks that the
// reader either copes or reports the expected check. Each test follows the same path:
// write_archive builds an image and fills a WrittenLayout with the real offsets, an edit changes
// the image, Archive::open parses it, and lookups or full reads are compared with the files that
// went in. Most tests share the three files here. Their order matters, because
// layout.block_indexes is read with the same index, and the encrypted second file makes a wrong
// key visible when contents are compared.
const std::vector<WriterFile> kFiles = {
    {.name = "first.txt", .data = Bytes(700, '1')},
    {.name = "second\\file.dat", .data = Bytes(5000, '2'), .encrypted = true},
    {.name = "third.bin", .data = Bytes(64, '3')},
};

// One archive, one edit and the expected outcome. The position and file count are compared only
// when the open succeeds, the check only when it fails. A files_found of -1 leaves the count
// unchecked.
struct HeaderCase {
  const char* what;
  WriterOptions options;
  // Runs after the archive is written and may shorten the image; the layout lets it hit a field
  // wherever the options placed it.
  std::function<void(Bytes&, const mpqtest::WrittenLayout&)> damage;
  mpq::Status want_open;
  uint64_t want_position;  // when it opens
  int files_found;         // how many of kFiles the lookup finds
  mpq::Check check = mpq::Check::none;  // when it does not open: why the last candidate was refused
};

// The plain prefixes of 512, 1024 and 3072 bytes keep the header on a multiple of 512. The
// user-data case with a span of 528 puts it at 1040, off that grid, so it has to be reached by
// following the block's pointer.
TEST(ArchiveHeader, SearchAndTolerance) {
  const auto none = [](Bytes&, const mpqtest::WrittenLayout&) {};
  const HeaderCase cases[] = {
      {"at the start", {}, none, mpq::Status::ok, 0, 3},
      {"after a 512-byte map header", {.prefix_bytes = 512}, none, mpq::Status::ok, 512, 3},
      {"after 3 KiB of junk", {.prefix_bytes = 3072}, none, mpq::Status::ok, 3072, 3},
      {"behind a user-data block", {.user_data_block = true}, none, mpq::Status::ok, 512, 3},
      {"user-data block after a prefix, header off the 512 grid",
       {.prefix_bytes = 512, .user_data_block = true, .user_data_span = 528}, none, mpq::Status::ok, 512 + 528, 3},
      {"hash table of 13 entries", {.hash_table_entries = 13}, none, mpq::Status::ok, 0, 3},
      {"hash table of 24 entries", {.hash_table_entries = 24}, none, mpq::Status::ok, 0, 3},
      {"junk in the hash count's top bits", {.hash_count_junk = 0xA0000000}, none, mpq::Status::ok, 0, 3},
      {"decoy header before the real one", {.prefix_bytes = 1024},
       [](Bytes& image, const mpqtest::WrittenLayout&) {
         // The decoy has a signature, a header size of 0x20 and 16 hash entries, so it looks
         // plausible until its table position is held against the file's length. The search must
         // then go on to 1024 instead of giving up.
         mpqtest::put_u32(image, 0, 0x1A51504D);
         mpqtest::put_u32(image, 4, 0x20);
         mpqtest::put_u32(image, 0x10, 0x7FFF0000);  // hash table far past the end
         mpqtest::put_u32(image, 0x18, 16);
       },
       mpq::Status::ok, 1024, 3},
      {"user-data block pointing nowhere, real header further on", {.prefix_bytes = 512},
       [](Bytes& image, const mpqtest::WrittenLayout&) {
         mpqtest::put_u32(image, 0, 0x1B51504D);
         // The pointer leads 1 GiB ahead, far outside the image. A bad pointer rules out this
         // candidate only, and the search still reaches the header at 512.
         mpqtest::put_u32(image, 8, 0x40000000);
       },
       mpq::Status::ok, 512, 3},
      {"block table cut by the end of the file", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Two 16-byte block entries survive. Which file loses its entry depends on the order the
         // writer chose, so the count is left open here and
         // TruncatedBlockTableKeepsTheEntriesInside checks it by index.
         mpqtest::truncate_to(image, layout.block_table_offset + 16 * 2);
       },
       mpq::Status::ok, 0, -1},
      {"format 2 claimed over junk fields", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         mpqtest::put_u32(image, layout.header_offset + 0x04, 0x2C);
         // A version field of 1 means format 2, whose longer header would take in bytes that were
         // not written as header fields. The archive must still open as format 1.
         mpqtest::put_u16(image, layout.header_offset + 0x0C, 1);
       },
       mpq::Status::ok, 0, 3},
      {"format 4 claimed over junk fields", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         mpqtest::put_u32(image, layout.header_offset + 0x04, 0xD0);
         mpqtest::put_u16(image, layout.header_offset + 0x0C, 3);
       },
       mpq::Status::ok, 0, 3},
      {"random version and header size", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Neither the header size nor the version can be believed here, yet the classic table
         // fields are intact and are enough to find the three files.
         mpqtest::put_u32(image, layout.header_offset + 0x04, 0xFFFFFFFF);
         mpqtest::put_u16(image, layout.header_offset + 0x0C, 0x7777);
       },
       mpq::Status::ok, 0, 3},
      {"sector shift 23: a sector size beyond 32 bits", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) { mpqtest::put_u16(image, layout.header_offset + 0x0E, 23); },
       mpq::Status::not_found, 0, 0, mpq::Check::sector_size_beyond_32_bits},
      {"hash table before the header", {.prefix_bytes = 512},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Taken as a signed offset this is -512, which would put the table at 512 - 512 = 0,
         // inside the prefix. Taken as unsigned it lies almost 4 GiB on, past the end. Both
         // readings have to be refused.
         mpqtest::put_u32(image, layout.header_offset + 0x10, 0xFFFFFE00);
       },
       mpq::Status::not_found, 0, 0, mpq::Check::no_tables_inside_file},
      {"hash table wholly past the end", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Fifteen bytes remain, one short of a single 16-byte entry, so the hash table has no
         // whole entry left.
         mpqtest::truncate_to(image, layout.hash_table_offset + 15);
       },
       mpq::Status::not_found, 0, 0, mpq::Check::no_tables_inside_file},
      {"no header at all", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) { mpqtest::put_u32(image, layout.header_offset, 0); },
       mpq::Status::not_found, 0, 0, mpq::Check::no_archive_signature},
      {"user-data block pointing past the end, no header after it", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         mpqtest::put_u32(image, layout.header_offset, 0x1B51504D);
         // The same bad pointer as in the case that opens at 512, but with no header further on
         // the search runs out, and the reason kept is the one for this block.
         mpqtest::put_u32(image, layout.header_offset + 8, 0x40000000);
       },
       mpq::Status::not_found, 0, 0, mpq::Check::header_past_file_end},
      {"user-data block pointing at itself", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         mpqtest::put_u32(image, layout.header_offset, 0x1B51504D);
         // A distance of 0 leads back to the block's own signature, so following it would make no
         // progress.
         mpqtest::put_u32(image, layout.header_offset + 8, 0);
       },
       mpq::Status::not_found, 0, 0, mpq::Check::user_data_pointing_at_itself},
      {"user-data block pointing at no signature", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         mpqtest::put_u32(image, layout.header_offset, 0x1B51504D);
         // 0x40 stays inside the image but no archive header starts there, which must be told
         // apart from a pointer past the end.
         mpqtest::put_u32(image, layout.header_offset + 8, 0x40);
       },
       mpq::Status::not_found, 0, 0, mpq::Check::header_without_signature},
  };
  for (const HeaderCase& c : cases) {
    mpqtest::WrittenLayout layout;
    // A fresh image for each case keeps one case's damage out of the next.
    Bytes image = mpqtest::write_archive(kFiles, c.options, &layout);
    c.damage(image, layout);
    std::shared_ptr<const mpq::Archive> archive;
    mpq::FailureReason reason;
    const mpq::Status status = mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive, reason);
    ASSERT_EQ(status, c.want_open) << c.what;
    // A refused open leaves no archive to inspect, so only the reason is compared.
    if (status != mpq::Status::ok) {
      EXPECT_EQ(reason.check, c.check) << c.what;
      continue;
    }
    EXPECT_EQ(archive->header().position, c.want_position) << c.what;
    // This holds for the cases that claim format 2, format 4 or a random version too: the reader
    // reports the format it settled on, not the one in the field.
    EXPECT_EQ(archive->header().format, 1u) << c.what;
    int found = 0;
    for (const WriterFile& f : kFiles) {
      mpq::FileEntry entry;
      if (archive->find_file(f.name, 0, entry) == mpq::Status::ok) ++found;
    }
    if (c.files_found >= 0) {
      EXPECT_EQ(found, c.files_found) << c.what;
    }
  }
}

// Every sector size that fits in 32 bits opens: the network-provider
// modules' archives use shift 20 for one file of a few hundred bytes. A
// file's sectors are never longer than the file, so each file reads back
// whole whatever the shift, stored, encrypted or packed.
TEST(ArchiveHeader, EverySectorShiftUpTo22Opens) {
  Bytes text(9000);
  // The text repeats every 16 bytes, and i / 4096 adds 0, 1 or 2 to each character, so a 4096-byte
  // stretch delivered in the wrong place does not compare equal.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("provider module "[i % 16] + i / 4096);
  const std::vector<WriterFile> files = {
      {.name = "module.dat", .data = Bytes(text.begin(), text.begin() + 300)},
      {.name = "keyed.dat", .data = text, .key_adjusted = true},
      {.name = "packed.dat", .data = text, .compression = mpqtest::kMethodZlib, .sector_checksums = true},
      {.name = "chained.dat", .data = text, .encrypted = true,
       .compression = mpqtest::kMethodBzip2 | mpqtest::kMethodSparse},
      {.name = "imploded.dat", .data = text, .imploded = true},
  };
  // Shift 0 gives 512-byte sectors, 18 of them for 9000 bytes; from shift 5, at 16384 bytes, each
  // file fits in one sector. Shift 22 gives 2 GiB, while 23 would give 2^32, which no longer fits
  // in 32 bits.
  for (uint16_t shift = 0; shift <= 22; ++shift) {
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive(files, {.sector_shift = shift}), archive), mpq::Status::ok)
        << "shift " << shift;
    EXPECT_EQ(archive->header().sector_size, 512u << shift);
    for (const WriterFile& f : files) {
      // Pieces of 100 bytes do not divide a sector evenly, so reads straddle sector borders; 4 MiB
      // asks for the whole file in one call.
      for (const size_t piece : {size_t{100}, size_t{4 << 20}}) {
        Bytes out;
        EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, piece, out), mpq::Status::ok) << f.name << ", shift " << shift;
        EXPECT_EQ(out, f.data) << f.name << ", shift " << shift << ", pieces of " << piece;
      }
    }
  }
}

TEST(ArchiveHeader, TruncatedBlockTableKeepsTheEntriesInside) {
  mpqtest::WrittenLayout layout;
  Bytes image = mpqtest::write_archive(kFiles, {}, &layout);
  mpqtest::truncate_to(image, layout.block_table_offset + 16 * 2);
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), mpq::Status::ok);
  EXPECT_EQ(archive->header().block_entries_present(), 2u);
  for (size_t i = 0; i < kFiles.size(); ++i) {
    mpq::FileEntry entry;
    // Block entries 0 and 1 survive the cut, so a file must be found exactly when the writer gave
    // it one of those two.
    const bool inside = layout.block_indexes[i] < 2;
    EXPECT_EQ(archive->find_file(kFiles[i].name, 0, entry) == mpq::Status::ok, inside) << kFiles[i].name;
  }
}

TEST(ArchiveHeader, TruncatedDataMakesTheFileUnusable) {
  mpqtest::WrittenLayout layout;
  const std::vector<WriterFile> files = {{.name = "big.bin", .data = Bytes(20000, 'b')}};
  Bytes image = mpqtest::write_archive(files, {}, &layout);
  // Move the tables to the front by cutting the data short: rewrite the
  // header so it no longer needs what was cut.
  mpqtest::put_u32(image, layout.header_offset + 0x10, static_cast<uint32_t>(layout.hash_table_offset));
  // Keeps everything up to the first 100 of the file's 20000 bytes; the tables are then appended
  // right behind them.
  Bytes shortened(image.begin(), image.begin() + static_cast<ptrdiff_t>(layout.data_offsets[0] + 100));
  shortened.insert(shortened.end(), image.begin() + static_cast<ptrdiff_t>(layout.hash_table_offset), image.end());
  // The number of bytes taken out, by which both table positions must move back. With data at 32
  // and the hash table at 20032, cut is 19900 and the hash table lands at 132.
  const uint64_t cut = layout.hash_table_offset - (layout.data_offsets[0] + 100);
  mpqtest::put_u32(shortened, layout.header_offset + 0x10, static_cast<uint32_t>(layout.hash_table_offset - cut));
  mpqtest::put_u32(shortened, layout.header_offset + 0x14, static_cast<uint32_t>(layout.block_table_offset - cut));
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(shortened), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  // The block entry still claims the full size, which now runs past the end of the image, so the
  // lookup itself turns the file down although the archive opens.
  EXPECT_EQ(archive->find_file("big.bin", 0, entry), mpq::Status::not_found);
}

}  // namespace

namespace {

// The field's width decides how junk is written. A 16-bit field holds only the high part of a
// position, so 0x1234 there moves the table by 0x1234 << 32. A 64-bit field holds the low half
// too, so its junk is already shifted above bit 31.
struct WidePositionCase {
  const char* what;
  WriterOptions options;
  uint64_t field;   // header offset of the 16- or 64-bit field
  int width;        // 16 or 64
  uint64_t junk;    // OR'd into the field (for 64-bit fields: above bit 31)
  uint32_t want_format;
};

// A wide table position with junk in its high bits is replaced, table by
// table, by its low 32 bits when only those place the table inside the file.
TEST(ArchiveHeader, WidePositionsWithJunkHighBitsFallBackPerTable) {
  // format_version is the raw header value, one less than the format the reader reports: 1 is
  // format 2, 3 is format 4.
  const WriterOptions format2{.format_version = 1};
  const WriterOptions format2_hi_block{.format_version = 1, .hi_block_table = true};
  // Without classic tables, a HET or BET position that is not repaired leaves nothing to fall back
  // on, so the reads below would fail.
  const WriterOptions het_only{.format_version = 2, .het_bet_tables = true, .classic_tables = false};
  const WriterOptions format4_both{.format_version = 3, .het_bet_tables = true};
  const WidePositionCase cases[] = {
      {"block table, bits 32..47", format2, 0x2A, 16, 0x1234, 2},
      {"hash table, bits 32..47", format2, 0x28, 16, 0x00FF, 2},
      {"hi-block table, bits 32..63", format2_hi_block, 0x20, 64, uint64_t{0xABCD} << 36, 2},
      {"HET table, bits 32..63", het_only, 0x3C, 64, uint64_t{1} << 40, 3},
      {"BET table, bits 32..63", het_only, 0x34, 64, uint64_t{0x7777} << 32, 3},
      {"BET table of format 4 beside classic tables", format4_both, 0x34, 64, uint64_t{5} << 33, 4},
  };
  for (const WidePositionCase& c : cases) {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive(kFiles, c.options, &layout);
    const uint64_t at = layout.header_offset + c.field;
    if (c.width == 16) {
      mpqtest::put_u16(image, at, static_cast<uint16_t>(base::load_u16le(&image[at]) | c.junk));
    } else {
      // OR leaves the true low 32 bits in place, and those are what the reader has to recover.
      base::store_u64le(&image[at], base::load_u64le(&image[at]) | c.junk);
    }
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), mpq::Status::ok) << c.what;
    EXPECT_EQ(archive->header().format, c.want_format) << c.what;
    for (const WriterFile& f : kFiles) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4096, out), mpq::Status::ok) << c.what << " " << f.name;
      EXPECT_EQ(out, f.data) << c.what << " " << f.name;
    }
    // Picks out the format 4 row alone. Its classic tables could serve the reads above by
    // themselves, so the HET/BET path is asked directly to show that the BET position was
    // repaired.
    if (c.field == 0x34 && c.want_format == 4) {
      mpq::FileEntry entry;
      EXPECT_EQ(archive->find_by_het_bet(kFiles[1].name, entry), mpq::Status::ok) << c.what;
    }
  }
}

// Format 3 gives no stored sizes: a HET position must leave room for the
// table's 12-byte envelope before the end, or the HET/BET pair is dropped
// and the classic tables serve.
TEST(ArchiveHeader, Format3HetWithinItsEnvelopeOfTheEndIsDropped) {
  const WriterOptions format3_both{.format_version = 2, .het_bet_tables = true};
  // 11 is the largest remainder that is still too short for the 12-byte envelope, and 1 is the
  // smallest that lies inside the file.
  for (const uint64_t left : {uint64_t{11}, uint64_t{1}}) {
    SCOPED_TRACE(std::to_string(left) + " bytes before the end");
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive(kFiles, format3_both, &layout);
    const uint64_t length = image.size() - layout.header_offset;
    // Positions count from the header, hence length rather than the image size. For a length of
    // 1000 and 11 bytes left, the table would start at 989 and its envelope would end at 1001.
    base::store_u64le(&image[layout.header_offset + 0x3C], length - left);  // the HET position
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), mpq::Status::ok);
    EXPECT_EQ(archive->header().het_table_offset, 0u);
    // With the HET/BET pair dropped, the archive is reported as format 2 although its version
    // field still says format 3.
    EXPECT_EQ(archive->header().format, 2u);
    for (const WriterFile& f : kFiles) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4096, out), mpq::Status::ok) << f.name;
      EXPECT_EQ(out, f.data) << f.name;
    }
  }
}

}  // namespace

namespace {

// Unlike HeaderCase, the archive must open in each row here; the damage shows only when a name is
// looked up.
struct LookupReasonCase {
  const char* what;
  WriterOptions options;
  std::function<void(Bytes&, const mpqtest::WrittenLayout&)> damage;
  const char* name;
  mpq::Status want;
  mpq::Check check;  // the check that failed
};

// A lookup that fails says which check did, in the classic tables and in
// the HET and BET tables alike, through the caller's reason.
TEST(ArchiveLookup, AFailedLookupSaysWhichCheckFailed) {
  const auto none = [](Bytes&, const mpqtest::WrittenLayout&) {};
  const WriterOptions het_only{.format_version = 2, .het_bet_tables = true, .classic_tables = false};
  // Format 4 is needed for the rows about stored sizes, since its header has a field for the HET
  // table's stored size and format 3 has none.
  const WriterOptions format4_het_only{.format_version = 3, .het_bet_tables = true, .classic_tables = false};
  constexpr size_t kFormat4HetStoredSize = 0x5C;
  const LookupReasonCase cases[] = {
      {"classic: no such name", {}, none, "absent.txt", mpq::Status::not_found, mpq::Check::no_usable_hash_entry},
      {"classic: the block entry cut by the end of the file", {},
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Cuts exactly where the third file's block entry starts. Its hash entry still matches
         // the name but points at a block that is gone, and that gives the same reason as an
         // absent name.
         mpqtest::truncate_to(image, layout.block_table_offset + 16 * layout.block_indexes[2]);
       },
       "third.bin", mpq::Status::not_found, mpq::Check::no_usable_hash_entry},
      {"HET/BET: no such name", het_only, none, "absent.txt", mpq::Status::not_found,
       mpq::Check::no_usable_het_bet_entry},
      {"HET/BET: HET signature", het_only,
       [](Bytes& image, const mpqtest::WrittenLayout& layout) { mpqtest::put_u32(image, layout.het_table_offset, 0); },
       "first.txt", mpq::Status::corrupt, mpq::Check::envelope_without_signature},
      {"HET/BET: BET version", het_only,
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         mpqtest::put_u32(image, layout.bet_table_offset + 4, 2);
       },
       "first.txt", mpq::Status::corrupt, mpq::Check::envelope_version_not_1},
      {"HET/BET: HET payload past the end of the file", het_only,
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Format 3 has no stored size to compare with, so a payload of nearly 2 GiB is caught by
         // where it would end.
         mpqtest::put_u32(image, layout.het_table_offset + 8, 0x7FFFFFFF);
       },
       "first.txt", mpq::Status::corrupt, mpq::Check::table_payload_outside_archive},
      {"HET/BET: HET stored shorter than its envelope", format4_het_only,
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // Five bytes cannot hold the 12-byte envelope.
         base::store_u64le(&image[layout.header_offset + kFormat4HetStoredSize], 5);
       },
       "first.txt", mpq::Status::corrupt, mpq::Check::table_stored_shorter_than_envelope},
      {"HET/BET: HET payload over 256 MiB", format4_het_only,
       [](Bytes& image, const mpqtest::WrittenLayout& layout) {
         // 512 MiB is twice the limit. This is the same field as in the format 3 row above, but
         // here the size limit is the check that must be reported.
         mpqtest::put_u32(image, layout.het_table_offset + 8, 512u << 20);
       },
       "first.txt", mpq::Status::corrupt, mpq::Check::table_payload_over_256_mib},
  };
  for (const LookupReasonCase& c : cases) {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive(kFiles, c.options, &layout);
    c.damage(image, layout);
    std::shared_ptr<const mpq::Archive> archive;
    // Damage inside the HET or BET table must not stop the open, or the lookup's own reason could
    // not be tested.
    ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), mpq::Status::ok) << c.what;
    mpq::FileEntry entry;
    mpq::FailureReason reason;
    EXPECT_EQ(archive->find_file(c.name, 0, entry, reason), c.want) << c.what;
    EXPECT_EQ(reason.check, c.check) << c.what;
  }
}

}  // namespace
