// SPDX-License-Identifier: MIT
#include "writer/sample_archives.h"

#include <cstring>

namespace fuzz {
namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Compressible but not trivial: words with some zero runs, so every method
// (sparse included) finds something to do.
Bytes mixed_bytes(size_t size, uint32_t seed) {
  // The content changes kind every 97 bytes: words, zeros, noise, then words again. Byte 50 is
  // text, byte 100 is zero and byte 200 is noise. A full cycle takes 291 bytes, so even one whole
  // 512-byte sector holds all three kinds.
  Bytes out(size);
  const Bytes noise = mpqtest::pattern_bytes(size, seed);
  static const char kWords[] = "unit\\terran\\marine.grp war3map.j (listfile) ";
  for (size_t i = 0; i < size; ++i) {
    const size_t phase = (i / 97) % 3;
    // The size less one leaves out the string's closing NUL, so the text wraps straight from its
    // last space to its first letter.
    out[i] = phase == 0 ? static_cast<uint8_t>(kWords[i % (sizeof(kWords) - 1)])
             : phase == 1 ? 0
                          : noise[i];
  }
  return out;
}

// Three files and a (listfile) naming them; `shape` sets the layout of each.
std::vector<WriterFile> files_with(const WriterFile& shape, size_t size) {
  std::vector<WriterFile> files;
  const char* names[] = {"file0", "dir\\file1", "war3map.j"};
  std::string listfile;
  for (size_t i = 0; i < 3; ++i) {
    WriterFile f = shape;
    f.name = names[i];
    // Growing sizes give the files different sector counts: a size of 1500 makes 1500, 2200 and
    // 2900 bytes, which is 3, 5 and 6 sectors of 512. A separate seed for each file keeps their
    // noise from matching.
    f.data = mixed_bytes(size + i * 700, static_cast<uint32_t>(i + 1));
    files.push_back(f);
    listfile += std::string(names[i]) + "\r\n";
  }
  // Built from default settings rather than from the shape, so the list is made the same way in
  // each archive. It doesn't name itself.
  WriterFile list;
  list.name = "(listfile)";
  list.data = text_bytes(listfile);
  files.push_back(list);
  return files;
}

}  // namespace

std::vector<SampleArchive> sample_archives() {
  struct Recipe {
    const char* what;
    WriterFile shape;
    WriterOptions options;
    size_t size;
  };
  WriterOptions small_sectors;
  small_sectors.sector_shift = 0;  // 512-byte sectors: several per file
  WriterOptions format2 = small_sectors;
  // The version field counts from zero, so 1 is format 2, and likewise 2 and 3 below are formats 3
  // and 4.
  format2.format_version = 1;
  format2.hi_block_table = true;
  WriterOptions format3 = small_sectors;
  format3.format_version = 2;
  format3.het_bet_tables = true;
  WriterOptions format4_het_only = small_sectors;
  format4_het_only.format_version = 3;
  format4_het_only.het_bet_tables = true;
  format4_het_only.classic_tables = false;
  // Copied from the HET-only options, so this archive has no classic tables either. Packing is a
  // request: a table that doesn't get shorter is stored plain.
  WriterOptions format4_packed_het = format4_het_only;
  format4_packed_het.compress_het_bet = true;
  format4_packed_het.het_hash_bits = 40;
  WriterOptions user_data = small_sectors;
  user_data.user_data_block = true;
  user_data.prefix_bytes = 512;
  WriterOptions junk_tables = small_sectors;
  // These bits lie wholly in the top four, which the damage helper masks off when it reads the
  // hash count, so the number of entries it finds is unaffected.
  junk_tables.hash_count_junk = 0x30000000;
  // Slots 1 and 2 are marked deleted before files are placed, and junk then goes into the slots
  // still empty.
  junk_tables.deleted_slots = {1, 2};
  junk_tables.fill_empty_slots = true;

  // Two settings follow from others: an encrypted file also has its key adjusted, and an imploded
  // one uses coded literals. The four flags are positional and all bool, so a swapped pair in a
  // recipe would still compile.
  const auto shape = [](uint8_t compression, bool imploded, bool encrypted, bool single_unit, bool checksums) {
    WriterFile f;
    f.compression = compression;
    f.imploded = imploded;
    f.encrypted = encrypted;
    f.key_adjusted = encrypted;
    f.single_unit = single_unit;
    f.sector_checksums = checksums;
    f.pkware_coded_literals = imploded;
    return f;
  };
  // Sectors stored raw in a compressed file: what a changed byte leaves valid.
  const auto raw_sectors = [](WriterFile f) {
    // Only sectors 0 to 3 are forced raw. That covers all of the 2000-byte first file, whose four
    // sectors end at 2048, while the 2700-byte second file has six and leaves its last two in
    // their default form.
    for (uint32_t sector = 0; sector < 4; ++sector) f.sector_forms[sector] = mpqtest::SectorForm::raw;
    return f;
  };
  // Imploded rows pass 0 as the compression mask, since imploding is chosen by its own flag. The
  // size is that of the first file; the other two add 700 and 1400 bytes.
  const Recipe recipes[] = {
      {"stored", shape(0, false, false, false, false), small_sectors, 1500},
      {"stored_encrypted", shape(0, false, true, false, false), small_sectors, 1500},
      {"zlib", shape(mpqtest::kMethodZlib, false, false, false, false), small_sectors, 2000},
      {"zlib_encrypted_checksums", shape(mpqtest::kMethodZlib, false, true, false, true), small_sectors, 2000},
      {"bzip2", shape(mpqtest::kMethodBzip2, false, false, false, false), small_sectors, 2000},
      {"pkware_method", shape(mpqtest::kMethodPkware, false, false, false, false), small_sectors, 2000},
      {"sparse_zlib", shape(mpqtest::kMethodSparse | mpqtest::kMethodZlib, false, false, false, false),
       small_sectors, 2000},
      {"sparse_bzip2", shape(mpqtest::kMethodSparse | mpqtest::kMethodBzip2, false, false, false, false),
       small_sectors, 2000},
      {"lzma", shape(mpqtest::kMethodLzma, false, false, false, false), small_sectors, 2000},
      {"zlib_raw_sectors_checksums", raw_sectors(shape(mpqtest::kMethodZlib, false, false, false, true)), small_sectors,
       2000},
      {"imploded_encrypted", shape(0, true, true, false, false), small_sectors, 2000},
      {"imploded_checksums", shape(0, true, false, false, true), small_sectors, 2000},
      {"single_unit_zlib", shape(mpqtest::kMethodZlib, false, true, true, false), small_sectors, 3000},
      {"single_unit_stored", shape(0, false, false, true, false), small_sectors, 1000},
      {"format2_hi_block", shape(mpqtest::kMethodZlib, false, false, false, false), format2, 1500},
      {"format3_het_bet", shape(mpqtest::kMethodZlib, false, true, false, false), format3, 1500},
      {"format4_het_only", shape(mpqtest::kMethodBzip2, false, false, false, false), format4_het_only, 1500},
      {"format4_packed_het", shape(0, true, true, false, false), format4_packed_het, 1500},
      {"user_data", shape(mpqtest::kMethodZlib, false, false, false, false), user_data, 1200},
      {"junk_hash_table", shape(0, true, false, false, false), junk_tables, 1200},
  };
  std::vector<SampleArchive> archives;
  for (const Recipe& r : recipes) {
    SampleArchive a;
    a.what = r.what;
    const std::vector<WriterFile> files = files_with(r.shape, r.size);
    // The layout is filled by the same call that makes the image, so its offsets belong to exactly
    // these bytes. Damage helpers need the two kept together.
    a.image = mpqtest::write_archive(files, r.options, &a.layout);
    // Names keep the order the files were written in, with the list last.
    for (const WriterFile& f : files) a.names.push_back(f.name);
    archives.push_back(std::move(a));
  }
  return archives;
}

}  // namespace fuzz
