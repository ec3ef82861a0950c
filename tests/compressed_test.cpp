// SPDX-License-Identifier: MIT
// The reader on compressed, imploded and checksummed files, single units,
// later formats and HET/BET-only archives made by the test writer: every
// method and layout reads back exactly, in pieces of any size, and every
// kind of damage fails the read. Single units of the fixtures (made by the
// games) read back exactly too. Also the sector decoder's exact-length rule
// for zlib sectors, and stored files read in runs of whole sectors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mpq/common/crypto.h"
#include "mpq/common/decode_work.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/packed_stream.h"
#include "mpq/common/source.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/read_member.h"
#include "tests/support/sha256.h"
#include "tests/support/shared_data.h"
#include "tests/support/status_names.h"
#include "writer/encrypt.h"
#include "writer/manifest.h"
#include "writer/mpq_writer.h"
#include "writer/pkware_implode.h"
#include "writer/sparse_compress.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;

struct MethodCase {
  const char* what;
  WriterFile file;
  WriterOptions options = {};
};

WriterFile compressed(uint8_t methods, size_t size = 20000) {
  return WriterFile{.name = "data\\packed.bin", .data = mpqtest::text_like_bytes(size, methods), .compression = methods};
}

// Bytes whose PKWARE stream with coded literals is longer than the bytes by
// far more than an eighth: high bytes (13-bit literal codes) repeating with
// a period the 4 KiB window cannot reach, which bzip2 then packs well.
WriterFile beyond_pkware_window() {
  const Bytes period = mpqtest::pattern_bytes(5000, 31);
  Bytes data(5 * 65536);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 | period[i % period.size()]);
  WriterFile f{.name = "far.bin", .data = data, .compression = mpqtest::kMethodBzip2 | mpqtest::kMethodPkware};
  f.pkware_coded_literals = true;
  return f;
}

std::vector<MethodCase> method_cases() {
  std::vector<MethodCase> cases = {
      {"zlib", compressed(mpqtest::kMethodZlib)},
      {"bzip2", compressed(mpqtest::kMethodBzip2)},
      {"PKWARE", compressed(mpqtest::kMethodPkware)},
      {"LZMA with end marker", compressed(mpqtest::kMethodLzma)},
      {"sparse alone", compressed(mpqtest::kMethodSparse)},
      {"sparse under zlib", compressed(mpqtest::kMethodSparse | mpqtest::kMethodZlib)},
      {"sparse under bzip2", compressed(mpqtest::kMethodSparse | mpqtest::kMethodBzip2)},
      {"zlib under PKWARE", compressed(mpqtest::kMethodZlib | mpqtest::kMethodPkware)},
      {"PKWARE under bzip2", compressed(mpqtest::kMethodPkware | mpqtest::kMethodBzip2)},
      // Two intermediate stages: the second must not decode into its own input.
      {"sectors, bzip2 over zlib over sparse",
       compressed(mpqtest::kMethodBzip2 | mpqtest::kMethodZlib | mpqtest::kMethodSparse)},
      {"sectors, all four methods",
       compressed(mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib | mpqtest::kMethodSparse)},
      {"sectors, PKWARE over zlib over sparse",
       compressed(mpqtest::kMethodPkware | mpqtest::kMethodZlib | mpqtest::kMethodSparse)},
      {"zlib, one short last sector", compressed(mpqtest::kMethodZlib, 3 * 4096 + 17)},
      {"zlib, incompressible sectors stay raw",
       {.name = "noise.bin", .data = mpqtest::pattern_bytes(12000, 5), .compression = mpqtest::kMethodZlib}},
  };
  cases.push_back({"bzip2 over coded-literal PKWARE, intermediate longer than the sector",
                   beyond_pkware_window(), {.sector_shift = 7}});
  WriterFile lzma_bare = compressed(mpqtest::kMethodLzma);
  lzma_bare.lzma_end_marker = false;
  cases.push_back({"LZMA without end marker", lzma_bare});
  for (unsigned code : {4u, 5u, 6u}) {
    for (bool coded : {false, true}) {
      WriterFile f{.name = "imploded.chk", .data = mpqtest::text_like_bytes(30000, code), .imploded = true};
      f.pkware_dictionary_code = code;
      f.pkware_coded_literals = coded;
      cases.push_back({coded ? "imploded, coded literals" : "imploded, raw literals", f});
    }
  }
  WriterFile encrypted = compressed(mpqtest::kMethodZlib);
  encrypted.encrypted = true;
  cases.push_back({"zlib, encrypted", encrypted});
  WriterFile adjusted = compressed(mpqtest::kMethodPkware);
  adjusted.key_adjusted = true;
  cases.push_back({"PKWARE, key adjusted", adjusted});
  WriterFile unit = compressed(mpqtest::kMethodBzip2);
  unit.single_unit = true;
  cases.push_back({"single unit, bzip2", unit});
  WriterFile unit_encrypted = compressed(mpqtest::kMethodZlib);
  unit_encrypted.single_unit = true;
  unit_encrypted.encrypted = true;
  cases.push_back({"single unit, zlib, encrypted", unit_encrypted});
  WriterFile checked = compressed(mpqtest::kMethodZlib, 50000);
  checked.sector_checksums = true;
  checked.encrypted = true;
  cases.push_back({"sector checksums", checked});
  WriterFile checked_zlib = checked;
  checked_zlib.checksum_sector = mpqtest::ChecksumSector::zlib;
  cases.push_back({"sector checksums, compressed checksum sector", checked_zlib});
  // A raw sector of zero bytes has an Adler-32 of 0, which is stored as all ones.
  WriterFile checked_zero = compressed(mpqtest::kMethodZlib, 3 * 4096);
  std::fill(checked_zero.data.begin() + 4096, checked_zero.data.begin() + 2 * 4096, uint8_t{0});
  checked_zero.sector_forms = {{1, mpqtest::SectorForm::raw}};
  checked_zero.sector_checksums = true;
  cases.push_back({"sector checksums, a sector whose checksum is 0", checked_zero});
  WriterFile checked_empty = checked;
  checked_empty.checksum_sector = mpqtest::ChecksumSector::empty;
  cases.push_back({"sector checksums, empty checksum sector", checked_empty});
  WriterFile padded = compressed(mpqtest::kMethodZlib);
  padded.padding_after = 999;
  cases.push_back({"stored size beyond the sector table", padded});
  cases.push_back({"16 KiB sectors", compressed(mpqtest::kMethodZlib, 70000), {.sector_shift = 5}});
  cases.push_back({"empty compressed file", compressed(mpqtest::kMethodZlib, 0)});
  // Sectors longer than FileReader::kLargestWholeSector (2 MiB at shift 12),
  // and any sector a piece cuts, stream as the reads go, like single units:
  // every form, with keys and checksums.
  static_assert(mpq::FileReader::kLargestWholeSector < (512u << 12));
  const auto streamed = [](uint8_t methods) {
    WriterFile f = compressed(methods, (5 << 20) / 2 + 777);
    f.name = "big\\sectors.bin";
    return f;
  };
  cases.push_back({"2 MiB sectors, zlib", streamed(mpqtest::kMethodZlib), {.sector_shift = 12}});
  cases.push_back({"2 MiB sectors, LZMA", streamed(mpqtest::kMethodLzma), {.sector_shift = 12}});
  WriterFile streamed_chain =
      streamed(mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib | mpqtest::kMethodSparse);
  streamed_chain.encrypted = true;
  streamed_chain.sector_checksums = true;
  cases.push_back({"2 MiB sectors, four methods, encrypted, checksums", streamed_chain, {.sector_shift = 12}});
  WriterFile streamed_imploded{.name = "big\\imploded.bin", .data = mpqtest::text_like_bytes((5 << 20) / 2, 9), .imploded = true};
  streamed_imploded.key_adjusted = true;
  cases.push_back({"2 MiB sectors, imploded, key adjusted", streamed_imploded, {.sector_shift = 12}});
  WriterFile streamed_raw = streamed(mpqtest::kMethodZlib);
  streamed_raw.encrypted = true;
  streamed_raw.sector_checksums = true;
  streamed_raw.sector_forms = {{0, mpqtest::SectorForm::raw}};
  cases.push_back({"2 MiB sectors, a raw one, encrypted, checksums", streamed_raw, {.sector_shift = 12}});
  cases.push_back({"2 MiB sectors, stored, encrypted",
                   {.name = "big\\stored.bin", .data = mpqtest::text_like_bytes((5 << 20) / 2, 2), .encrypted = true},
                   {.sector_shift = 12}});
  cases.push_back({"2 GiB sectors: one sector as long as the file", streamed(mpqtest::kMethodZlib | mpqtest::kMethodSparse),
                   {.sector_shift = 22}});
  // More sectors than the reader keeps of the sector table and checksums at
  // once: the windows move, and the checksum sector at the end sends the
  // walk over the encrypted table back to its start.
  for (const bool encrypted : {false, true}) {
    WriterFile many = compressed(mpqtest::kMethodZlib, 2500 * 512 + 100);
    many.encrypted = encrypted;
    many.sector_checksums = true;
    cases.push_back({encrypted ? "2501 sectors, encrypted, checksums" : "2501 sectors, checksums", many,
                     {.sector_shift = 0}});
  }
  return cases;
}

TEST(CompressedFiles, EveryMethodAndLayoutReadsBackInPieces) {
  for (const MethodCase& c : method_cases()) {
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({c.file}, c.options), archive), mpq::Status::ok) << c.what;
    for (const size_t piece : {size_t{1000}, size_t{4096}, size_t{4 << 20}}) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, c.file.name, 0, piece, out), mpq::Status::ok) << c.what << ", pieces of " << piece;
      EXPECT_TRUE(out == c.file.data) << c.what << ", pieces of " << piece;
    }
  }
}

// The case above must really hold an intermediate longer than the sector:
// every sector compressed (none stored raw), and PKWARE's stream of one
// sector more than an eighth longer than the sector.
TEST(CompressedFiles, PkwareUnderBzip2OutgrowsTheSector) {
  const WriterFile f = beyond_pkware_window();
  mpqtest::WrittenLayout layout;
  mpqtest::write_archive({f}, {.sector_shift = 7}, &layout);
  for (const bool raw : layout.files[0].raw_sectors) EXPECT_FALSE(raw);
  const std::span<const uint8_t> sector(f.data.data(), 65536);
  EXPECT_GT(mpqtest::pkware_implode(sector, true, 6).size(), 65536u * 3 / 2);
}

// A read that fails inside a streamed sector leaves the position where it
// stood; the next read starts that sector's stream again, passes over what
// was delivered, and meets the same damage: the same failure, nothing
// delivered, the sector named.
TEST(CompressedFiles, AFailedReadInAStreamedSectorFailsTheSameAgain) {
  constexpr size_t kSector = 2 << 20;  // shift 12: streamed
  const WriterFile f = compressed(mpqtest::kMethodZlib, 3 * kSector);
  mpqtest::WrittenLayout layout;
  Bytes image = mpqtest::write_archive({f}, {.sector_shift = 12}, &layout);
  ASSERT_FALSE(layout.files[0].raw_sectors[2]);
  image[layout.files[0].data_offset + layout.files[0].sector_table[2] + 100] ^= 0x55;
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok);
  mpq::FileEntry entry;
  ASSERT_EQ(archive->find_file(f.name, 0, entry), mpq::Status::ok);
  std::unique_ptr<mpq::FileReader> reader;
  ASSERT_EQ(mpq::FileReader::open(archive, entry, reader), mpq::Status::ok);
  Bytes piece(kSector * 3 / 2);
  size_t delivered = 0;
  ASSERT_EQ(reader->read(piece, delivered), mpq::Status::ok);  // sector 0 and half of sector 1
  ASSERT_EQ(delivered, piece.size());
  EXPECT_TRUE(Bytes(piece.begin(), piece.end()) == Bytes(f.data.begin(), f.data.begin() + piece.size()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(reader->read(piece, delivered), mpq::Status::corrupt) << "attempt " << attempt;
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(reader->position(), piece.size());
    EXPECT_EQ(reader->last_failure().sector, 2u) << "attempt " << attempt;
  }
  // A piece that ends before the damage reads the rest of sector 1 exactly.
  Bytes rest(kSector / 2);
  ASSERT_EQ(reader->read(rest, delivered), mpq::Status::ok);
  EXPECT_TRUE(rest == Bytes(f.data.begin() + piece.size(), f.data.begin() + 2 * kSector));
}

// The chains of three and four methods in the table above reach every stage: no sector
// is stored raw.
TEST(CompressedFiles, LongChainsCompressEverySector) {
  for (const MethodCase& c : method_cases()) {
    if (std::string_view(c.what).starts_with("sectors, ")) {
      mpqtest::WrittenLayout layout;
      mpqtest::write_archive({c.file}, c.options, &layout);
      ASSERT_FALSE(layout.files[0].raw_sectors.empty()) << c.what;
      for (const bool raw : layout.files[0].raw_sectors) EXPECT_FALSE(raw) << c.what;
    }
  }
}

struct DamageCase {
  const char* what;
  WriterFile file;
  std::function<void(Bytes&, mpqtest::WrittenLayout&)> damage;
  mpq::Status want;
  mpq::Check check = mpq::Check::none;  // the reader's reason, where the case names it
  uint32_t sector = mpq::FailureReason::kNoSector;
};

TEST(CompressedFiles, DamageFailsTheRead) {
  const auto none = [](Bytes&, mpqtest::WrittenLayout&) {};
  WriterFile bad_checksum = compressed(mpqtest::kMethodZlib);
  bad_checksum.sector_checksums = true;
  bad_checksum.checksum_values = {{2, 0x12345678}};
  // A sector stored raw is checked too: the checksum covers what is stored.
  WriterFile raw_bad_checksum = bad_checksum;
  raw_bad_checksum.sector_forms = {{2, mpqtest::SectorForm::raw}};
  WriterFile imploded_sectors{.name = "data\\imploded.bin", .data = mpqtest::text_like_bytes(3 * 4096 + 2000, 9), .imploded = true};
  WriterFile no_checksum = bad_checksum;
  no_checksum.checksum_values = {{2, 0}};
  const auto with_method = [](uint8_t byte) {
    WriterFile f = compressed(mpqtest::kMethodZlib);
    f.method_byte = byte;
    return f;
  };
  WriterFile longer = compressed(mpqtest::kMethodZlib);
  longer.sector_forms = {{1, mpqtest::SectorForm::compressed}};
  longer.data = mpqtest::pattern_bytes(20000, 77);  // incompressible: the forced form is longer
  const DamageCase cases[] = {
      {"checksum mismatch", bad_checksum, none, mpq::Status::corrupt, mpq::Check::sector_checksum, 2},
      {"raw sector, checksum mismatch", raw_bad_checksum, none, mpq::Status::corrupt, mpq::Check::sector_checksum, 2},
      {"a stored checksum of 0 is no checksum", no_checksum, none, mpq::Status::ok},
      {"imploded sector decodes short of its sector", imploded_sectors,
       [](Bytes& image, mpqtest::WrittenLayout& layout) {  // the last sector claims 100 bytes more
         mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size,
                                  3 * 4096 + 2100);
       },
       mpq::Status::corrupt, mpq::Check::pkware_stream, 3},
      {"Huffman method", with_method(0x01 | 0x02), none, mpq::Status::unsupported},
      {"ADPCM mono", with_method(0x41), none, mpq::Status::unsupported},
      {"ADPCM stereo", with_method(0x81), none, mpq::Status::unsupported},
      {"unknown method bit", with_method(0x06), none, mpq::Status::unsupported,
       mpq::Check::unknown_method, 0},
      {"method byte 0", with_method(0x00), none, mpq::Status::corrupt, mpq::Check::method_byte_0_on_sector, 0},
      {"bzip2 named for a zlib stream", with_method(0x10), none, mpq::Status::corrupt,
       mpq::Check::bzip2_stream, 0},
      {"compressed sector longer than the sector", longer, none, mpq::Status::corrupt,
       mpq::Check::sector_stored_longer, 1},
      {"LZMA stream ends at its end marker before the sector does",
       compressed(mpqtest::kMethodLzma, 3 * 4096 + 2000),
       [](Bytes& image, mpqtest::WrittenLayout& layout) {  // the last sector claims 100 bytes more
         mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size,
                                  3 * 4096 + 2100);
       },
       mpq::Status::corrupt},
      {"sector offsets descending", compressed(mpqtest::kMethodZlib),
       [](Bytes& image, mpqtest::WrittenLayout& layout) {
         mpqtest::set_sector_table_entry(image, layout, 0, 2, layout.files[0].sector_table[1] - 1);
       },
       mpq::Status::corrupt, mpq::Check::sector_offsets_descend, 2},
      {"first offset inside the table", compressed(mpqtest::kMethodZlib),
       [](Bytes& image, mpqtest::WrittenLayout& layout) { mpqtest::set_sector_table_entry(image, layout, 0, 0, 4); },
       mpq::Status::corrupt, mpq::Check::first_sector_offset_inside_table, 0},
      {"last offset past the block", compressed(mpqtest::kMethodZlib),
       [](Bytes& image, mpqtest::WrittenLayout& layout) {
         const uint32_t last = static_cast<uint32_t>(layout.files[0].sector_table.size() - 1);
         mpqtest::set_sector_table_entry(image, layout, 0, last, layout.files[0].stored_size + 1);
       },
       mpq::Status::corrupt},
      {"sector bytes flipped", compressed(mpqtest::kMethodZlib),
       [](Bytes& image, mpqtest::WrittenLayout& layout) {
         image[layout.files[0].data_offset + layout.files[0].sector_table[1] + 5] ^= 0x55;
       },
       mpq::Status::corrupt, mpq::Check::zlib_stream, 1},
      {"patch file", [] {
         WriterFile f = compressed(mpqtest::kMethodZlib);
         f.extra_flags = mpqtest::kFlagPatch;
         return f;
       }(),
       none, mpq::Status::unsupported, mpq::Check::patch_file},
  };
  for (const DamageCase& c : cases) {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({c.file}, {}, &layout);
    c.damage(image, layout);
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    Bytes out;
    mpq::FailureReason reason;
    EXPECT_EQ(mpqtest::read_member(archive, c.file.name, 0, 4096, out, &reason), c.want) << c.what << ": " << reason;
    if (c.check != mpq::Check::none) {
      EXPECT_EQ(reason.check, c.check) << c.what;
      EXPECT_EQ(reason.sector, c.sector) << c.what;
    }
    if (c.want == mpq::Status::ok) {
      EXPECT_TRUE(out == c.file.data) << c.what;
    }
  }
}

Bytes zlib_of(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

Bytes sector_of(uint8_t methods, const Bytes& stream) {
  Bytes sector(1 + stream.size(), methods);
  std::copy(stream.begin(), stream.end(), sector.begin() + 1);
  return sector;
}

struct SectorCase {
  const char* what;
  Bytes sector;  // method byte first
  mpq::Status want;
};

// A zlib sector must decode to exactly the sector's length, alone or as the
// first stage of a chain (sparse under zlib: the zlib output is a stage).
TEST(SectorDecoding, ZlibStreamMustFillTheSectorExactly) {
  constexpr size_t kSector = 4096;
  const Bytes plain = mpqtest::text_like_bytes(kSector, 3);
  const Bytes longer = mpqtest::text_like_bytes(kSector + 1, 3);
  const Bytes shorter(plain.begin(), plain.end() - 1);
  const Bytes stream = zlib_of(plain);
  const Bytes truncated(stream.begin(), stream.end() - 1);
  const Bytes sparse = mpqtest::sparse_compress(plain);
  const Bytes oversized_stage = mpqtest::text_like_bytes(3 * kSector, 4);
  const SectorCase cases[] = {
      {"exact", sector_of(mpqtest::kMethodZlib, stream), mpq::Status::ok},
      {"one byte longer than the sector", sector_of(mpqtest::kMethodZlib, zlib_of(longer)), mpq::Status::corrupt},
      {"one byte shorter than the sector", sector_of(mpqtest::kMethodZlib, zlib_of(shorter)), mpq::Status::corrupt},
      {"truncated", sector_of(mpqtest::kMethodZlib, truncated), mpq::Status::corrupt},
      {"empty stream for a full sector", sector_of(mpqtest::kMethodZlib, zlib_of({})), mpq::Status::corrupt},
      {"sparse under zlib", sector_of(mpqtest::kMethodZlib | mpqtest::kMethodSparse, zlib_of(sparse)),
       mpq::Status::ok},
      {"zlib stage larger than any stage", sector_of(mpqtest::kMethodZlib | mpqtest::kMethodSparse,
                                                      zlib_of(oversized_stage)),
       mpq::Status::corrupt},
  };
  mpq::SectorDecoder decoder;
  for (const SectorCase& c : cases) {
    Bytes out(kSector + 16, 0xA5);
    EXPECT_EQ(decoder.decode(c.sector, std::span<uint8_t>(out.data(), kSector)), c.want) << c.what;
    EXPECT_EQ(Bytes(out.begin() + kSector, out.end()), Bytes(16, 0xA5)) << c.what << ": wrote past the sector";
    if (c.want == mpq::Status::ok) {
      EXPECT_TRUE(Bytes(out.begin(), out.begin() + kSector) == plain) << c.what;
    }
  }
}

// Stored files are read a run of whole sectors at a time, each sector then
// decrypted with its own key: pieces that start and end inside sectors,
// span many, or take the short last one must all give the same bytes.
TEST(StoredRuns, OddPiecesReadBackExactly) {
  const struct {
    const char* what;
    size_t size;
    bool encrypted;
    bool key_adjusted;
    uint16_t sector_shift;
  } cases[] = {
      {"encrypted, 4 KiB sectors, short tail", 37 * 4096 + 3, true, false, 3},
      {"encrypted, key adjusted, 512-byte sectors", 300 * 512 + 511, true, true, 0},
      {"encrypted, whole sectors only", 16 * 4096, true, false, 3},
      {"encrypted, 64 KiB sectors", 5 * 65536 + 100, true, false, 7},
      {"plain, 4 KiB sectors", 37 * 4096 + 3, false, false, 3},
  };
  for (const auto& c : cases) {
    WriterFile file{.name = "runs\\stored.bin", .data = mpqtest::pattern_bytes(c.size, 21)};
    file.encrypted = c.encrypted;
    file.key_adjusted = c.key_adjusted;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, {.sector_shift = c.sector_shift}), archive),
              mpq::Status::ok)
        << c.what;
    for (const size_t piece : {size_t{3}, size_t{4095}, size_t{4097}, size_t{3 * 4096 + 5}, size_t{65537},
                               size_t{1} << 20}) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, file.name, 0, piece, out), mpq::Status::ok) << c.what << ", piece " << piece;
      EXPECT_TRUE(out == file.data) << c.what << ", piece " << piece;
    }
  }
}

// ---- single units: one stream, decoded as the reads go ----

WriterFile unit(const char* what_name, uint8_t methods, size_t size = 150000) {
  WriterFile f{.name = what_name, .data = mpqtest::text_like_bytes(size, methods + 1), .compression = methods};
  f.single_unit = true;
  return f;
}

std::vector<MethodCase> unit_cases() {
  std::vector<MethodCase> cases = {
      {"zlib", unit("u\\zlib", mpqtest::kMethodZlib)},
      {"bzip2", unit("u\\bzip2", mpqtest::kMethodBzip2)},
      {"PKWARE", unit("u\\pkware", mpqtest::kMethodPkware)},
      {"LZMA with end marker", unit("u\\lzma", mpqtest::kMethodLzma)},
      {"sparse", unit("u\\sparse", mpqtest::kMethodSparse)},
      {"sparse under zlib", unit("u\\sz", mpqtest::kMethodSparse | mpqtest::kMethodZlib)},
      {"sparse under bzip2", unit("u\\sb", mpqtest::kMethodSparse | mpqtest::kMethodBzip2)},
      {"three methods: bzip2, PKWARE, zlib",
       unit("u\\bpz", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib)},
      {"all four chained methods",
       unit("u\\all", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib | mpqtest::kMethodSparse)},
      {"empty", unit("u\\empty", mpqtest::kMethodZlib, 0)},
      {"one byte, stored raw", unit("u\\one", mpqtest::kMethodZlib, 1)},
      {"incompressible, stored raw",
       {.name = "u\\noise", .data = mpqtest::pattern_bytes(70000, 3), .single_unit = true,
        .compression = mpqtest::kMethodZlib}},
      {"stored, encrypted", {.name = "u\\plain", .data = mpqtest::text_like_bytes(70000, 8), .encrypted = true, .single_unit = true}},
  };
  WriterFile lzma_bare = unit("u\\lzma_bare", mpqtest::kMethodLzma);
  lzma_bare.lzma_end_marker = false;
  cases.push_back({"LZMA without end marker", lzma_bare});
  WriterFile encrypted = unit("u\\encrypted", mpqtest::kMethodZlib | mpqtest::kMethodBzip2 | mpqtest::kMethodSparse);
  encrypted.encrypted = true;
  cases.push_back({"three methods, encrypted", encrypted});
  WriterFile adjusted = unit("u\\adjusted", mpqtest::kMethodBzip2, 70001);  // ends in a partial word
  adjusted.key_adjusted = true;
  cases.push_back({"bzip2, key adjusted, odd length", adjusted});
  WriterFile far = beyond_pkware_window();
  far.single_unit = true;
  cases.push_back({"bzip2 over coded-literal PKWARE", far});
  for (unsigned code : {4u, 5u, 6u}) {
    for (bool coded : {false, true}) {
      WriterFile f{.name = "u\\imploded", .data = mpqtest::text_like_bytes(90000, code), .single_unit = true, .imploded = true};
      f.pkware_dictionary_code = code;
      f.pkware_coded_literals = coded;
      f.encrypted = code == 5;
      cases.push_back({coded ? "imploded, coded literals" : "imploded, raw literals", f});
    }
  }
  return cases;
}

TEST(SingleUnits, EveryFormReadsBackInPiecesOfAnySize) {
  for (const MethodCase& c : unit_cases()) {
    mpqtest::WrittenLayout layout;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({c.file}, c.options, &layout), archive), mpq::Status::ok)
        << c.what;
    ASSERT_NE(layout.files[0].flags & mpqtest::kFlagSingleUnit, 0u) << c.what;
    for (const size_t piece : {size_t{1}, size_t{4095}, size_t{4 << 20}}) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, c.file.name, 0, piece, out), mpq::Status::ok)
          << c.what << ", pieces of " << piece;
      EXPECT_TRUE(out == c.file.data) << c.what << ", pieces of " << piece;
    }
  }
}

// The games' own single units (replays keep most members as one bzip2 or
// zlib unit), read in odd pieces against the manifest.
TEST(SingleUnits, FixtureUnitsReadBackInPieces) {
  VANTOREL_NEEDS_FIXTURES();
  const std::string& fixtures = mpqtest::fixtures_dir();
  const auto manifest = mpqtest::load_manifest(fixtures);
  ASSERT_FALSE(manifest.empty());
  std::map<uint8_t, int> by_method;  // of the unencrypted ones, by method byte
  for (const mpqtest::ManifestEntry& member : manifest) {
    if (member.archive.rfind("sc2/", 0) != 0 || member.size == 0) continue;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpq::Archive::open((fixtures + "/" + member.archive).c_str(), archive), mpq::Status::ok);
    mpq::FileEntry entry;
    ASSERT_EQ(archive->find_file(member.name, 0, entry), mpq::Status::ok) << member.name;
    const uint32_t flags = entry.block.flags;
    const bool packed = (flags & mpq::kFileCompressed) != 0 && entry.block.stored_size < entry.block.file_size;
    if ((flags & mpq::kFileSingleUnit) == 0 || !packed) continue;
    if ((flags & mpq::kFileEncrypted) == 0) {
      uint8_t method = 0;
      ASSERT_EQ(archive->source().read_at(archive->header().position + entry.block.offset, {&method, 1}),
                mpq::Status::ok);
      ++by_method[method];
    }
    for (const size_t piece : {size_t{1}, size_t{4095}, size_t{4 << 20}}) {
      Bytes out;
      ASSERT_EQ(mpqtest::read_member(archive, member.name, 0, piece, out), mpq::Status::ok)
          << member.archive << " " << member.name << ", pieces of " << piece;
      EXPECT_EQ(mpqtest::sha256_hex(out), member.sha256) << member.archive << " " << member.name;
    }
  }
  EXPECT_GE(by_method[0x10], 5) << "bzip2 single units";
  EXPECT_GE(by_method[0x02], 5) << "zlib single units";
}

// PackedStream on its own, as a table reader uses it: a stream at an offset
// inside its source, encrypted, read in pieces; position() follows the
// reads, a read past the output fails, and a failure stays.
TEST(SingleUnits, PackedStreamReadsAStreamInsideItsSource) {
  const Bytes plain = mpqtest::text_like_bytes(100000, 7);
  uLongf packed_size = compressBound(static_cast<uLong>(plain.size()));
  Bytes packed(1 + packed_size);
  packed[0] = mpqtest::kMethodZlib;
  ASSERT_EQ(compress2(packed.data() + 1, &packed_size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  packed.resize(1 + packed_size);
  constexpr uint32_t kKey = 0x12345678;
  mpqtest::encrypt_block(packed, kKey);
  Bytes image(777 + packed.size() + 300, 0xEE);  // the stream sits behind other bytes, with more after it
  std::copy(packed.begin(), packed.end(), image.begin() + 777);
  const mpq::MemorySource source(image);
  for (const size_t piece : {size_t{1}, size_t{4095}, size_t{4 << 20}}) {
    mpq::PackedStream stream;
    ASSERT_EQ(stream.open(source, 777, packed.size(), kKey, mpq::PackedForm::compressed, plain.size()),
              mpq::Status::ok);
    Bytes out;
    while (out.size() < plain.size()) {
      Bytes part(std::min(piece, plain.size() - out.size()));
      ASSERT_EQ(stream.read(part), mpq::Status::ok) << "pieces of " << piece;
      out.insert(out.end(), part.begin(), part.end());
      EXPECT_EQ(stream.position(), out.size());
    }
    EXPECT_TRUE(out == plain) << "pieces of " << piece;
    Bytes beyond(1);
    EXPECT_EQ(stream.read(beyond), mpq::Status::corrupt);
    EXPECT_EQ(stream.read({}), mpq::Status::corrupt) << "a failure stays";
  }
  mpq::PackedStream outside;
  EXPECT_EQ(outside.open(source, 777, image.size(), kKey, mpq::PackedForm::compressed, plain.size()),
            mpq::Status::corrupt);
  mpq::PackedStream unkeyed;
  ASSERT_EQ(unkeyed.open(source, 777, packed.size(), std::nullopt, mpq::PackedForm::compressed, plain.size()),
            mpq::Status::ok);
  Bytes all(plain.size());
  EXPECT_NE(unkeyed.read(all), mpq::Status::ok) << "without the key the bytes are noise";
}

struct UnitDamage {
  const char* what;
  WriterFile file;
  std::function<void(Bytes&, mpqtest::WrittenLayout&)> damage;
  mpq::Status want;
  mpq::Check check = mpq::Check::none;  // the reader's reason (a single unit has no sector), where the case names it
};

void set_size(Bytes& image, mpqtest::WrittenLayout& layout, mpqtest::BlockField field, int64_t change) {
  const mpqtest::WrittenFile& f = layout.files[0];
  const uint32_t now = field == mpqtest::BlockField::stored_size ? f.stored_size : 0;
  mpqtest::set_block_field(image, layout, layout.block_indexes[0], field, static_cast<uint32_t>(now + change));
}

TEST(SingleUnits, DamageFailsTheRead) {
  const WriterFile three = unit("u\\three", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib);
  const WriterFile lzma = unit("u\\lzma", mpqtest::kMethodLzma);
  WriterFile imploded{.name = "u\\imploded", .data = mpqtest::text_like_bytes(90000, 4), .single_unit = true, .imploded = true};
  const auto file_size = [](int64_t change) {
    return [change](Bytes& image, mpqtest::WrittenLayout& layout) {
      mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size,
                               static_cast<uint32_t>(150000 + change));
    };
  };
  const auto stored_size = [](int64_t change) {
    return [change](Bytes& image, mpqtest::WrittenLayout& layout) {
      set_size(image, layout, mpqtest::BlockField::stored_size, change);
    };
  };
  const auto flip_at = [](double where) {
    return [where](Bytes& image, mpqtest::WrittenLayout& layout) {
      image[layout.files[0].data_offset + static_cast<uint64_t>(layout.files[0].stored_size * where)] ^= 0x55;
    };
  };
  const auto method = [](uint8_t byte) {
    return [byte](Bytes& image, mpqtest::WrittenLayout& layout) { image[layout.files[0].data_offset] = byte; };
  };
  const UnitDamage cases[] = {
      {"three methods, declared one byte longer", three, file_size(1), mpq::Status::corrupt},
      {"three methods, declared one byte shorter", three, file_size(-1), mpq::Status::corrupt},
      {"three methods, declared 4 GiB - 1", three, file_size(0xFFFFFFFFll - 150000), mpq::Status::corrupt},
      {"three methods, stored bytes cut by one", three, stored_size(-1), mpq::Status::corrupt},
      {"three methods, a byte flipped near the end", three, flip_at(0.9), mpq::Status::corrupt},
      {"LZMA, declared one byte longer", lzma, file_size(1), mpq::Status::corrupt,
       mpq::Check::lzma_stream},
      {"LZMA, stored bytes cut by one", lzma, stored_size(-1), mpq::Status::corrupt},
      {"imploded, declared one byte longer",imploded,
       [](Bytes& image, mpqtest::WrittenLayout& layout) {
         mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size, 90001);
       },
       mpq::Status::corrupt},
      {"imploded, stored bytes cut by one", imploded, stored_size(-1), mpq::Status::corrupt},
      {"Huffman method", three, method(0x01), mpq::Status::unsupported,
       mpq::Check::unknown_method},
      {"method byte 0", three, method(0x00), mpq::Status::corrupt, mpq::Check::method_byte_0_on_unit},
  };
  for (const UnitDamage& c : cases) {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({c.file}, {}, &layout);
    c.damage(image, layout);
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    for (const size_t piece : {size_t{1}, size_t{4096}}) {
      Bytes out;
      mpq::FailureReason reason;
      EXPECT_EQ(mpqtest::read_member(archive, c.file.name, 0, piece, out, &reason), c.want)
          << c.what << ", pieces of " << piece << ": " << reason;
      if (c.check != mpq::Check::none) {
        EXPECT_EQ(reason.check, c.check) << c.what << ", pieces of " << piece;
        EXPECT_EQ(reason.sector, mpq::FailureReason::kNoSector) << c.what << ", pieces of " << piece;
      }
    }
  }
}

// ---- work in proportion to what a read delivers ----

// A zlib stream that never ends and never makes a byte: empty fixed-Huffman
// blocks, 10 bits each (BFINAL 0, BTYPE 01, the end code 0000000), so four
// of them take the five bytes 02 08 20 80 00.
Bytes endless_empty_blocks(size_t size) {
  Bytes stream{0x78, 0x01};
  const uint8_t four_blocks[] = {0x02, 0x08, 0x20, 0x80, 0x00};
  while (stream.size() < size) stream.push_back(four_blocks[(stream.size() - 2) % 5]);
  return stream;
}

struct WorkCase {
  const char* what;
  WriterFile file;
  WriterOptions options;
  uint32_t declared;  // the size the block table gives (0: the data's)
  mpq::Status want;
  mpq::Check check;      // the reader's reason when it fails
  uint64_t most_decoded;  // bytes the decoders may produce for the whole read
};

// 8 MiB of that stream behind PKWARE and bzip2 (method byte 0x1A), which pack
// it into a few kilobytes: the reader used to decode all of it (or up to
// twice the declared size) before failing; now the zlib stage's input may
// not run ahead of its output by more than 512 bytes, so it fails within
// a window or two of intermediate bytes, as a unit and as a streamed sector.
// A good three-method unit decodes each of its stages once.
TEST(Work, AChainWhoseInnerStreamMakesNothingFailsAtOnce) {
  constexpr uint64_t kMiB = 1 << 20;
  const Bytes junk = endless_empty_blocks(8 * kMiB);
  const auto nothing = [&](bool single_unit) {
    WriterFile f{.name = "nothing", .data = junk, .single_unit = single_unit,
                 .compression = mpqtest::kMethodBzip2 | mpqtest::kMethodPkware};
    f.method_byte = mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib;
    return f;
  };
  WriterFile good = unit("good", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib, 8 * kMiB);
  const mpq::Check ahead = mpq::Check::intermediate_runs_ahead;
  const WorkCase cases[] = {
      {"single unit", nothing(true), {}, 0, mpq::Status::corrupt, ahead, kMiB},
      {"single unit declaring 256 MiB", nothing(true), {}, 256 * kMiB, mpq::Status::corrupt, ahead, kMiB},
      {"one sector of 8 MiB (2 GiB sectors)", nothing(false), {.sector_shift = 22}, 0, mpq::Status::corrupt, ahead,
       kMiB},
      {"a good single unit, three methods", good, {}, 0, mpq::Status::ok, mpq::Check::none, 3 * 8 * kMiB + kMiB},
  };
  for (const WorkCase& c : cases) {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({c.file}, c.options, &layout);
    if (c.want != mpq::Status::ok) {
      ASSERT_LT(image.size(), 64 * 1024) << c.what << ": the stream packs small";
    }
    if (c.declared != 0) {
      mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size, c.declared);
    }
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    for (const size_t piece : {size_t{4096}, size_t{4 << 20}}) {
      Bytes out;
      mpq::FailureReason reason;
      const uint64_t before = mpq::decoded_bytes();
      EXPECT_EQ(mpqtest::read_member(archive, c.file.name, 0, piece, out, &reason), c.want) << c.what << ": " << reason;
      const uint64_t decoded = mpq::decoded_bytes() - before;
      EXPECT_LE(decoded, c.most_decoded) << c.what << ", pieces of " << piece;
      if (c.check != mpq::Check::none) {
        EXPECT_EQ(reason.check, c.check) << c.what;
      }
      if (c.want == mpq::Status::ok) {
        EXPECT_TRUE(out == c.file.data) << c.what;
      }
    }
  }
}

// A zlib stream with `blocks` empty stored blocks after its data: as
// valid, and 5 bytes longer a block. The data ends with a sync flush, which
// leaves the stream at a byte, and a final empty stored block closes it.
// Padding after the data keeps the stream within what a stage may take in
// ahead of its output.
Bytes padded_zlib_of(const Bytes& plain, size_t blocks) {
  z_stream s{};
  EXPECT_EQ(deflateInit(&s, 9), Z_OK);
  Bytes stream(deflateBound(&s, static_cast<uLong>(plain.size())) + 16);
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = stream.data();
  s.avail_out = static_cast<uInt>(stream.size());
  EXPECT_EQ(deflate(&s, Z_SYNC_FLUSH), Z_OK);
  stream.resize(stream.size() - s.avail_out);
  deflateEnd(&s);
  for (size_t i = 0; i < blocks; ++i) stream.insert(stream.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  stream.insert(stream.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
  const uLong adler = adler32(adler32(0, nullptr, 0), plain.data(), static_cast<uInt>(plain.size()));
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(adler >> shift));
  return stream;
}

// Content whose padded zlib stream is exactly `length` bytes long.
Bytes plain_for_zlib_length(size_t near, size_t length, size_t& blocks) {
  for (size_t size = near;; ++size) {
    Bytes plain = mpqtest::text_like_bytes(size, 5);
    const size_t stream = padded_zlib_of(plain, 0).size();
    if (stream <= length && (length - stream) % 5 == 0) {
      blocks = (length - stream) / 5;
      return plain;
    }
  }
}

// A single unit whose chain is given whole (outer over inner) streams
// exactly as far as the whole-buffer decoder goes: what the sector decoder
// refuses, the streaming reader refuses, in pieces of any size.
TEST(SingleUnits, StreamingRefusesWhatTheWholeBufferDecoderRefuses) {
  struct ChainCase {
    const char* what;
    Bytes plain;
    uint8_t outer;  // PKWARE: bzip2 and zlib would make the LZMA method byte
    Bytes inner;    // the intermediate stream, a zlib one, which the writer packs with `outer`
    int64_t cut;  // stored bytes cut from the unit's end
    mpq::Status want;
  };
  const Bytes small = mpqtest::text_like_bytes(1000, 3);
  size_t blocks = 0;
  const Bytes window_plain = plain_for_zlib_length(40000, 65536, blocks);
  const Bytes window_inner = padded_zlib_of(window_plain, blocks);
  const uint64_t cap = mpq::intermediate_cap(small.size());
  // Outer output past the inner stream's end: when the inner stream ends,
  // at the window's end, the outer stage still has stored bytes to go, and
  // only draining it finds its end code cut.
  Bytes window_inner_then_more = window_inner;
  window_inner_then_more.resize(window_inner.size() + 3000, 0);
  const ChainCase cases[] = {
      {"inner zlib padded, within the cap", small, mpqtest::kMethodPkware, padded_zlib_of(small, 100), 0,
       mpq::Status::ok},
      {"inner zlib padded past the cap", small, mpqtest::kMethodPkware, padded_zlib_of(small, cap / 5 + 1), 0,
       mpq::Status::corrupt},
      {"inner zlib of exactly one window, whole", window_plain, mpqtest::kMethodPkware, window_inner, 0,
       mpq::Status::ok},
      {"inner zlib of exactly one window, the outer end code cut", window_plain, mpqtest::kMethodPkware,
       window_inner, 1, mpq::Status::corrupt},
      {"inner zlib of exactly one window, more outer output, the outer end code cut", window_plain,
       mpqtest::kMethodPkware, window_inner_then_more, 1, mpq::Status::corrupt},
  };
  ASSERT_EQ(window_inner.size(), 65536u);
  for (const ChainCase& c : cases) {
    const uint8_t methods = c.outer | mpqtest::kMethodZlib;
    WriterFile f{.name = "u\\chain", .data = c.inner, .single_unit = true, .compression = c.outer};
    f.method_byte = methods;
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({f}, {}, &layout);
    ASSERT_FALSE(layout.files[0].raw_sectors.at(0)) << c.what << ": the outer method must pack the inner stream";
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, static_cast<uint32_t>(c.plain.size()));
    if (c.cut != 0) {
      mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::stored_size,
                               static_cast<uint32_t>(layout.files[0].stored_size - c.cut));
    }
    // The same stored bytes through the whole-buffer decoder.
    const auto stored = image.begin() + static_cast<std::ptrdiff_t>(layout.files[0].data_offset);
    const Bytes unit(stored, stored + static_cast<std::ptrdiff_t>(layout.files[0].stored_size - c.cut));
    mpq::SectorDecoder decoder;
    Bytes whole(c.plain.size());
    ASSERT_EQ(decoder.decode(unit, whole), c.want) << c.what << ", whole buffer: " << decoder.last_failure();
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    for (const size_t piece : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, piece, out), c.want) << c.what << ", pieces of " << piece;
      if (c.want == mpq::Status::ok) {
        EXPECT_TRUE(out == c.plain) << c.what << ", pieces of " << piece;
      }
    }
  }
}

// A compressed table is read through PackedStream too: the same stream as
// a table's bytes fails on the first read, after little work.
TEST(Work, APackedTableWhoseInnerStreamMakesNothingFailsAtOnce) {
  WriterFile f{.name = "table", .data = endless_empty_blocks(8 << 20), .single_unit = true,
               .compression = mpqtest::kMethodBzip2 | mpqtest::kMethodPkware};
  f.method_byte = mpqtest::kMethodBzip2 | mpqtest::kMethodPkware | mpqtest::kMethodZlib;
  mpqtest::WrittenLayout layout;
  const Bytes image = mpqtest::write_archive({f}, {}, &layout);
  const mpq::MemorySource source(image);
  mpq::PackedStream stream;
  ASSERT_EQ(stream.open(source, layout.files[0].data_offset, layout.files[0].stored_size, std::nullopt,
                        mpq::PackedForm::compressed, 256u << 20),
            mpq::Status::ok);
  Bytes words(64);
  const uint64_t before = mpq::decoded_bytes();
  EXPECT_EQ(stream.read(words), mpq::Status::corrupt);
  EXPECT_EQ(stream.last_failure().check, mpq::Check::intermediate_runs_ahead);
  EXPECT_LE(mpq::decoded_bytes() - before, uint64_t{1} << 20);
}

struct FormatCase {
  const char* what;
  WriterOptions options;
  unsigned want_format;
};

TEST(LaterFormats, ReadThroughEveryTableKind) {
  const FormatCase cases[] = {
      {"format 2 with a hi-block table", {.format_version = 1, .hi_block_table = true}, 2},
      {"format 2 behind a replay's user-data block",
       {.user_data_block = true, .format_version = 1, .user_data_span = 1024}, 2},
      {"format 3 with both table kinds", {.format_version = 2, .het_bet_tables = true}, 3},
      {"format 4 with both table kinds", {.format_version = 3, .het_bet_tables = true}, 4},
      {"format 4, HET/BET only", {.format_version = 3, .het_bet_tables = true, .classic_tables = false}, 4},
      {"format 4, HET/BET only, 40-bit names",
       {.format_version = 3, .het_bet_tables = true, .classic_tables = false, .het_hash_bits = 40}, 4},
      {"format 4, HET/BET only, 48-bit names, compressed tables",
       {.format_version = 3, .het_bet_tables = true, .classic_tables = false, .het_hash_bits = 48,
        .compress_het_bet = true},
       4},
      {"format 3, HET/BET only", {.format_version = 2, .het_bet_tables = true, .classic_tables = false}, 3},
      {"format 4, HET/BET only, BET name parts at a stride wider than their width",
       {.format_version = 3, .het_bet_tables = true, .classic_tables = false, .het_hash_bits = 48,
        .bet_name_part_stride = 45},
       4},
  };
  std::vector<WriterFile> files;
  for (int i = 0; i < 12; ++i) {
    WriterFile f{.name = "folder\\file" + std::to_string(i) + ".txt", .data = mpqtest::text_like_bytes(3000 + 500 * i, i)};
    f.compression = i % 2 ? mpqtest::kMethodZlib : mpqtest::kMethodBzip2;
    f.encrypted = i % 3 == 0;
    files.push_back(f);
  }
  for (const FormatCase& c : cases) {
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive(files, c.options), archive), mpq::Status::ok) << c.what;
    EXPECT_EQ(archive->header().format, c.want_format) << c.what;
    for (const WriterFile& f : files) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4096, out), mpq::Status::ok) << c.what << " " << f.name;
      EXPECT_TRUE(out == f.data) << c.what << " " << f.name;
    }
    mpq::FileEntry entry;
    EXPECT_EQ(archive->find_file("folder\\absent.txt", 0, entry), mpq::Status::not_found) << c.what;
    EXPECT_EQ(archive->find_file("folder/file3.txt", 0, entry), mpq::Status::ok) << c.what;
  }
}

TEST(LaterFormats, ArchiveLargerThan4GiB) {
  // A sparse file: 4 GiB of hole before the data, so offsets need 64 bits.
  std::string path = (std::filesystem::temp_directory_path() / "vantorel-large-XXXXXX").string();
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  const std::vector<WriterFile> files = {
      {.name = "far\\away.bin", .data = mpqtest::text_like_bytes(40000, 9), .encrypted = true, .compression = mpqtest::kMethodZlib},
      {.name = "far\\stored.bin", .data = mpqtest::text_like_bytes(9000, 10)}};
  mpqtest::WrittenLayout layout;
  mpqtest::write_archive_with_hole(path, files, {.format_version = 1}, (uint64_t{1} << 32) + 4096, &layout);
  ASSERT_GT(layout.files[0].data_offset, uint64_t{1} << 32);
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open(path.c_str(), archive), mpq::Status::ok);
  EXPECT_EQ(archive->header().format, 2u);
  for (const WriterFile& f : files) {
    Bytes out;
    EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4 << 20, out), mpq::Status::ok) << f.name;
    EXPECT_TRUE(out == f.data) << f.name;
  }
  archive.reset();
  std::filesystem::remove(path);
}

}  // namespace
