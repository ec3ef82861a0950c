// SPDX-License-Identifier: MIT
// Checks the test archive writer's bytes against the format's published
// values only (keys, name hashes, the encrypted empty entry as literals,
// offsets worked out by hand), against the compression libraries' own
// decoders, and against a real archive's HET table, so that reader tests can
// trust its archives without going through the reader.
#include <bzlib.h>
#include <gtest/gtest.h>
#include "tests/support/shared_data.h"
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "mpq/common/crypto.h"
#include "mpq/tables/name_hash64.h"
#include "writer/mpq_writer.h"
#include "writer/pkware_implode.h"
#include "writer/sparse_compress.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;
using mpqtest::WrittenLayout;

// Both table keys serve two kinds of table here: the classic hash table and the HET payload are
// decrypted with this one, the classic block table and the BET payload with kBlockKey.
constexpr uint32_t kHashKey = 0xC3AF3770;    // published: "(hash table)", kind 3
constexpr uint32_t kBlockKey = 0xEC83B3A3;   // published: "(block table)", kind 3
// The base from which the tests derive each file key. A sector table is decrypted with the file's
// key less 1 and sector i with the key plus i; for a key-adjusted file the key is first changed to
// (base + block offset) ^ file size.
constexpr uint32_t kWar3mapJKey = 0x54556402;  // published: "war3map.j", kind 3

// One decoded 16-byte hash-table entry, its fields in stored order at bytes 0, 4, 8, 10 and 12.
// The defaulted equality lets a test compare a whole table with one EXPECT_EQ.
struct Entry {
  uint32_t name_a;
  uint32_t name_b;
  uint16_t locale;
  uint16_t platform;
  uint32_t block_index;
  bool operator==(const Entry&) const = default;
};

// One decoded 16-byte block-table entry. The offset counts from the archive's header and not from
// the start of the image: a file behind a 512-byte prefix still has 0x20 here. The stored size
// takes in the sector table, the checksum sector and any padding after the data.
struct Block {
  uint32_t offset;
  uint32_t stored_size;
  uint32_t file_size;
  uint32_t flags;
  bool operator==(const Block&) const = default;
};

// GoogleTest prints through this operator when a comparison fails. std::hex sticks to the stream,
// so std::dec has to be put back, or later numbers in the same message would come out in
// hexadecimal.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << std::hex << "{" << e.name_a << " " << e.name_b << " " << e.locale << " " << e.platform << " "
             << e.block_index << "}" << std::dec;
}

std::ostream& operator<<(std::ostream& out, const Block& b) {
  return out << std::hex << "{" << b.offset << " " << b.stored_size << " " << b.file_size << " " << b.flags << "}"
             << std::dec;
}

// An empty slot is all ones in every field. A deleted slot is told from it by the block index
// alone, which is one less; its name checks may hold anything.
constexpr Entry kEmpty{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF};
constexpr uint32_t kDeleted = 0xFFFFFFFE;

// Published checks A / B of the names used below.
constexpr uint32_t kUnitsA = 0x0EC8CB19, kUnitsB = 0x16B0AAFF;        // arr\units.dat
constexpr uint32_t kScenarioA = 0xB701656E, kScenarioB = 0xFCFB1EED;  // staredit\scenario.chk
constexpr uint32_t kListfileA = 0xFD657910, kListfileB = 0x4E9B98A7;  // (listfile)
constexpr uint32_t kWar3mapA = 0xC99707E7, kWar3mapB = 0x95B8144E;    // war3map.j

// Reads through a raw pointer with no range check, so the caller has to know that four bytes lie
// at the offset. The tests assert the image size first or take the bytes through slice(), which
// does check.
uint32_t u32_at(const Bytes& image, uint64_t offset) { return base::load_u32le(image.data() + offset); }
uint16_t u16_at(const Bytes& image, uint64_t offset) { return base::load_u16le(image.data() + offset); }

// Works on a copy, so the image stays as written and can be read again with other keys. The
// cipher's state runs on from word to word, so a piece has to start where the writer started
// encrypting it.
Bytes decrypted(const Bytes& image, uint64_t offset, size_t size, uint32_t key) {
  Bytes piece(image.begin() + static_cast<std::ptrdiff_t>(offset),
              image.begin() + static_cast<std::ptrdiff_t>(offset + size));
  mpq::decrypt_block(piece, key);
  return piece;
}

// The whole table is one encrypted run, so it is decrypted from its first entry even when a test
// wants a single slot. The count is widened before the multiplication so that the product is
// formed in size_t.
std::vector<Entry> hash_table(const Bytes& image, const WrittenLayout& layout, uint32_t count) {
  const Bytes plain = decrypted(image, layout.hash_table_offset, size_t{count} * 16, kHashKey);
  std::vector<Entry> entries;
  for (size_t at = 0; at < plain.size(); at += 16)
    entries.push_back({u32_at(plain, at), u32_at(plain, at + 4), u16_at(plain, at + 8), u16_at(plain, at + 10),
                       u32_at(plain, at + 12)});
  return entries;
}

Block block_entry(const Bytes& image, const WrittenLayout& layout, uint32_t index) {
  const Bytes plain = decrypted(image, layout.block_table_offset + uint64_t{index} * 16, 16, kBlockKey);
  return {u32_at(plain, 0), u32_at(plain, 4), u32_at(plain, 8), u32_at(plain, 12)};
}

// Searches the half-open range from begin to end, and a match must lie wholly inside it. An empty
// range gives false, which is what the cases without a prefix rely on.
bool contains_mpq(const Bytes& bytes, size_t begin, size_t end) {
  for (size_t i = begin; i + 3 <= end; ++i)
    if (bytes[i] == 'M' && bytes[i + 1] == 'P' && bytes[i + 2] == 'Q') return true;
  return false;
}

// The seed is fixed, so two files of equal size have equal contents. Tests that use this tell
// files apart by name, locale, size or position and not by their bytes.
WriterFile file(const char* name, size_t size, uint16_t locale = 0) {
  WriterFile f;
  f.name = name;
  f.data = mpqtest::pattern_bytes(size, 7);
  f.locale = locale;
  return f;
}

// One 100-byte file, 16 hash entries: tables at 0x20 + 100 = 0x84 and 0x84 + 256 = 0x184.
TEST(WriterSelfcheck, HeaderFieldsAndPlacement) {
  struct Case {
    const char* what;
    uint32_t prefix;
    bool user_data;
    uint16_t shift;
    uint32_t count_junk;
    uint64_t header_at;
    // The count as the header holds it, junk included: 0xF0000000 over 16 entries gives
    // 0xF0000010. The table itself keeps 16 entries, so the image size and table offsets are the
    // same as in the other cases.
    uint32_t stored_count;
  };
  const Case cases[] = {
      {"at the start", 0, false, 3, 0, 0, 16},
      {"after a 1024-byte prefix", 1024, false, 3, 0, 1024, 16},
      {"user-data block after 512 bytes", 512, true, 5, 0, 1024, 16},
      {"junk in the hash count's top bits", 0, false, 15, 0xF0000000, 0, 0xF0000010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterOptions options;
    options.prefix_bytes = c.prefix;
    options.user_data_block = c.user_data;
    options.sector_shift = c.shift;
    options.hash_count_junk = c.count_junk;
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({file("war3map.j", 100)}, options, &layout);
    const uint64_t h = c.header_at;
    // The block table at 0x184 holds one 16-byte entry, so the archive ends at 0x194. This is an
    // ASSERT because the reads below do no range check of their own.
    ASSERT_EQ(image.size(), h + 0x194);
    EXPECT_EQ(layout.header_offset, h);
    EXPECT_EQ(u32_at(image, h + 0x00), 0x1A51504Du);  // "MPQ\x1A"
    EXPECT_EQ(u32_at(image, h + 0x04), 0x20u);
    EXPECT_EQ(u32_at(image, h + 0x08), 0x194u);
    EXPECT_EQ(u16_at(image, h + 0x0C), 0u);
    EXPECT_EQ(u16_at(image, h + 0x0E), c.shift);
    EXPECT_EQ(u32_at(image, h + 0x10), 0x84u);
    EXPECT_EQ(u32_at(image, h + 0x14), 0x184u);
    EXPECT_EQ(u32_at(image, h + 0x18), c.stored_count);
    EXPECT_EQ(u32_at(image, h + 0x1C), 1u);
    EXPECT_EQ(layout.hash_table_offset, h + 0x84);
    EXPECT_EQ(layout.block_table_offset, h + 0x184);
    // A search for the header's signature must not stop inside the filler, so the three letters
    // may not occur there by chance.
    EXPECT_FALSE(contains_mpq(image, 0, c.prefix));
    if (c.user_data) {
      EXPECT_EQ(u32_at(image, c.prefix), 0x1B51504Du);  // "MPQ\x1B"
      EXPECT_EQ(u32_at(image, c.prefix + 8), 512u);     // header, relative to the block
      // Starts four bytes in to step over the user-data block's own signature, which holds the
      // same three letters, and ends where the real header begins.
      EXPECT_FALSE(contains_mpq(image, c.prefix + 4, h));
    }
  }
}

TEST(WriterSelfcheck, PublishedHashesFindTheEntry) {
  WriterFile units = file("arr\\units.dat", 5000, 0x409);
  units.encrypted = true;
  WrittenLayout layout;
  const Bytes image = mpqtest::write_archive({units}, {}, &layout);

  // Slot 0xF4E6C69D & 15 = 13; slot 0 stays empty, first in the walk, so the
  // table opens with the published encrypted empty entry.
  const uint32_t expected_raw[] = {0x79C33033, 0x9832D928, 0x9F6F73BC, 0xE94E88B2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u32_at(image, layout.hash_table_offset + 4 * i), expected_raw[i]) << i;
  const std::vector<Entry> table = hash_table(image, layout, 16);
  for (uint32_t slot = 0; slot < 16; ++slot)
    EXPECT_EQ(table[slot], (slot == 13 ? Entry{kUnitsA, kUnitsB, 0x409, 0, 0} : kEmpty)) << slot;
  // The flags are 0x80000000, set for every file here, plus 0x00010000 for encryption. Nothing is
  // compressed, so the stored size equals the file size.
  EXPECT_EQ(block_entry(image, layout, 0), (Block{0x20, 5000, 5000, 0x80010000}));
  EXPECT_EQ(layout.hash_slots, std::vector<uint32_t>{13});
  EXPECT_EQ(layout.block_indexes, std::vector<uint32_t>{0});
}

TEST(WriterSelfcheck, ProbingWalksPastTakenSlots) {
  // One file to place and the slot it must end in. An empty `forced` lets the writer probe from
  // the name's home slot; a value puts the file there whatever its home is.
  struct Placed {
    const char* name;
    uint16_t locale;
    std::optional<uint32_t> forced;
    uint32_t slot;  // expected
    uint32_t name_a, name_b;
  };
  struct Case {
    const char* what;
    uint32_t count;
    std::vector<uint32_t> deleted;
    std::vector<Placed> files;
  };
  // In the first case slot 13 is deleted and counts as taken when writing. The first file, at home
  // in 13, goes to 14; the second, also at home in 13, goes to 15; the third finds 13, 14 and 15
  // taken and wraps round to 0. In the second case the first two files take 0 and 1, which pushes
  // war3map.j from its home 1 to 2.
  const Case cases[] = {
      {"power of two: deleted home, shared home, wrap, forced slot",
       16,
       {13},
       {{"arr\\units.dat", 0, {}, 14, kUnitsA, kUnitsB},
        {"staredit\\scenario.chk", 0, {}, 15, kScenarioA, kScenarioB},  // home 13 too
        {"arr\\units.dat", 0x409, {}, 0, kUnitsA, kUnitsB},
        {"(listfile)", 0, 1u, 1, kListfileA, kListfileB}}},  // home 9
      {"count 13: index by remainder",
       13,
       {},
       {{"arr\\units.dat", 0, {}, 0, kUnitsA, kUnitsB},  // 0xF4E6C69D % 13 = 0
        {"arr\\units.dat", 0x407, {}, 1, kUnitsA, kUnitsB},
        {"war3map.j", 0, {}, 2, kWar3mapA, kWar3mapB},             // home 1
        {"staredit\\scenario.chk", 0, {}, 9, kScenarioA, kScenarioB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WriterFile> files;
    for (const Placed& p : c.files) {
      files.push_back(file(p.name, 40, p.locale));
      files.back().hash_slot = p.forced;
    }
    WriterOptions options;
    options.hash_table_entries = c.count;
    options.deleted_slots = c.deleted;
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive(files, options, &layout);
    // Starts from an all-empty table, so that the final comparison also catches entries in slots
    // where none belong. Each file's block index is its position in the input.
    std::vector<Entry> want(c.count, kEmpty);
    for (uint32_t i = 0; i < c.files.size(); ++i) {
      const Placed& p = c.files[i];
      want[p.slot] = {p.name_a, p.name_b, p.locale, 0, i};
      EXPECT_EQ(layout.hash_slots.at(i), p.slot) << i;
    }
    std::vector<Entry> got = hash_table(image, layout, c.count);
    for (const uint32_t slot : c.deleted) {
      EXPECT_EQ(got[slot].block_index, kDeleted);
      // The deleted slot's marker was checked just above. Copying the rest over lets the whole
      // table be compared at once without saying what the junk has to be.
      want[slot] = got[slot];  // its checks are junk
    }
    EXPECT_EQ(got, want);
  }
}

// Checks uncompressed files from both sides: the block entry must state the right sizes and flags,
// and the bytes must give back the input once decrypted piece by piece with keys worked out from
// the published one.
TEST(WriterSelfcheck, FileDataAsStored) {
  struct Case {
    const char* what;
    size_t size;
    bool encrypted, key_adjusted, single_unit;
    uint32_t padding, extra_flags, prefix;
    uint32_t flags;  // expected
    uint32_t key;    // expected, when encrypted
  };
  // Asking for an adjusted key alone already encrypts the file, hence 0x80030000 in a case whose
  // `encrypted` is false. The adjusted key takes the offset within the archive, so it is the same
  // behind a 512-byte prefix as without one.
  const Case cases[] = {
      {"plain, two sectors", 700, false, false, false, 0, 0, 0, 0x80000000, 0},
      {"encrypted, ragged third sector", 1301, true, false, false, 0, 0, 0, 0x80010000, kWar3mapJKey},
      {"key adjusted", 1301, false, true, false, 0, 0, 0, 0x80030000, (kWar3mapJKey + 0x20) ^ 1301},
      {"key adjusted behind a prefix", 1301, true, true, false, 0, 0, 512, 0x80030000, (kWar3mapJKey + 0x20) ^ 1301},
      {"single unit", 1301, true, false, true, 0, 0, 0, 0x81010000, kWar3mapJKey},
      {"padding counts in the stored size", 700, false, false, false, 9, 0, 0, 0x80000000, 0},
      {"extra flags", 700, false, false, false, 0, mpqtest::kFlagPatch, 0, 0x80100000, 0},
      {"empty", 0, false, false, false, 0, 0, 0, 0x80000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterFile f = file("war3map.j", c.size);
    f.encrypted = c.encrypted;
    f.key_adjusted = c.key_adjusted;
    f.single_unit = c.single_unit;
    f.padding_after = c.padding;
    f.extra_flags = c.extra_flags;
    WriterOptions options;
    options.sector_shift = 0;  // 512-byte sectors
    options.prefix_bytes = c.prefix;
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({f}, options, &layout);
    // The padding counts in the stored size but not in the file size: 700 bytes with 9 of padding
    // give 709 and 700, and the hash table starts at 0x20 + 709.
    const uint32_t stored = static_cast<uint32_t>(c.size) + c.padding;
    EXPECT_EQ(block_entry(image, layout, 0), (Block{0x20, stored, static_cast<uint32_t>(c.size), c.flags}));
    ASSERT_EQ(layout.data_offsets, std::vector<uint64_t>{c.prefix + 0x20u});
    EXPECT_EQ(u32_at(image, c.prefix + 0x10), 0x20 + stored);  // the hash table follows the padding
    Bytes data(image.begin() + c.prefix + 0x20, image.begin() + c.prefix + 0x20 + c.size);
    // Taken from the expected flags and not from c.encrypted, because a key-adjusted file is
    // encrypted even when c.encrypted is false.
    const bool encrypted = c.flags & 0x00010000;
    // A file in sectors is encrypted one sector at a time, a single unit as a whole under the key
    // itself. The 1301 bytes split into 512, 512 and 277, with keys key, key + 1 and key + 2.
    const size_t piece = c.single_unit ? c.size : 512;
    for (size_t at = 0, i = 0; encrypted && at < c.size; at += piece, ++i)
      mpq::decrypt_block(std::span(data).subspan(at, std::min(piece, c.size - at)), c.key + static_cast<uint32_t>(i));
    EXPECT_EQ(data, f.data);
    // The comparison above would also pass if neither side changed the bytes at all. The first
    // eight stored bytes must therefore differ from the plain ones.
    if (encrypted) {
      EXPECT_NE(Bytes(image.begin() + c.prefix + 0x20, image.begin() + c.prefix + 0x28),
                Bytes(f.data.begin(), f.data.begin() + 8));
    }
  }
}

// With no empty slot left, a search for an absent name cannot stop early and has to go once round
// the table. This checks that the writer builds such a table without giving the real files a rival
// entry.
TEST(WriterSelfcheck, FullTableHasOnlyJunkBesideTheFiles) {
  WriterOptions options;
  options.hash_table_entries = 8;
  options.deleted_slots = {3};
  options.fill_empty_slots = true;
  WrittenLayout layout;
  const Bytes image = mpqtest::write_archive({file("arr\\units.dat", 10), file("war3map.j", 10)}, options, &layout);
  const std::vector<Entry> table = hash_table(image, layout, 8);
  for (uint32_t slot = 0; slot < 8; ++slot) {
    SCOPED_TRACE(slot);
    const Entry& e = table[slot];
    if (slot == 5) {  // 0xF4E6C69D & 7
      EXPECT_EQ(e, (Entry{kUnitsA, kUnitsB, 0, 0, 0}));
    } else if (slot == 6) {  // 0x0CCA3BE6 & 7
      EXPECT_EQ(e, (Entry{kWar3mapA, kWar3mapB, 0, 0, 1}));
    } else {
      if (slot == 3) {
        EXPECT_EQ(e.block_index, kDeleted);
      } else {
        // There are two files, so an index below 2 names a real block and also rules out both the
        // empty and the deleted marker.
        EXPECT_LT(e.block_index, 2u);  // junk points at a real block
      }
      // A junk slot with a real file's pair of checks could be found in that file's place, so
      // neither pair may turn up outside slots 5 and 6.
      EXPECT_FALSE(e.name_a == kUnitsA && e.name_b == kUnitsB);
      EXPECT_FALSE(e.name_a == kWar3mapA && e.name_b == kWar3mapB);
    }
  }
}

TEST(WriterSelfcheck, DamageAndFileHelpers) {
  Bytes image(8, 0);
  // The offset 1 is deliberately unaligned: the value lands in bytes 1 to 4, lowest byte first,
  // and its neighbours stay 0.
  mpqtest::put_u32(image, 1, 0x11223344);
  mpqtest::put_u16(image, 6, 0xA1B2);
  EXPECT_EQ(image, (Bytes{0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0xB2, 0xA1}));
  // Four bytes from offset 5 would end at 9 in an 8-byte image. The helper has to throw and leave
  // the image alone, since a case that damages the wrong place would prove nothing.
  EXPECT_THROW(mpqtest::put_u32(image, 5, 0), std::out_of_range);
  mpqtest::truncate_to(image, 3);
  EXPECT_EQ(image, (Bytes{0x00, 0x44, 0x33}));

  const Bytes pattern = mpqtest::pattern_bytes(1000, 42);
  EXPECT_EQ(pattern, mpqtest::pattern_bytes(1000, 42));
  EXPECT_NE(pattern, mpqtest::pattern_bytes(1000, 43));
  const std::string path = testing::TempDir() + "writer_selfcheck.bin";
  mpqtest::write_file(path, pattern);
  EXPECT_EQ(mpqtest::read_file(path), pattern);
  std::remove(path.c_str());
}


// ---------------------------------------------------------------- compressed files

using mpqtest::ChecksumSector;
using mpqtest::SectorForm;
using mpqtest::WrittenFile;

// Turns a literal into bytes, two digits to a byte. Spaces may stand anywhere, so the literals can
// be grouped by field. Other characters are not checked for, and a digit left without a partner at
// the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair until its partner comes; -1 means that none is waiting.
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    // Letters sort after '9', and setting bit 0x20 makes them lower case, so 'b' and 'B' both give
    // 11. The pair "4b" becomes 4 * 16 + 11 = 0x4B.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

Bytes slice(const Bytes& bytes, uint64_t offset, uint64_t size) {
  // Written as a subtraction because offset + size could wrap round. Sizes and offsets read from
  // an image come through here, so a bad one ends the test with an exception and not with a read
  // past the end.
  if (offset > bytes.size() || bytes.size() - offset < size) throw std::out_of_range("slice outside the image");
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

std::vector<uint32_t> u32s(const Bytes& bytes, size_t offset, size_t count) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(u32_at(bytes, offset + 4 * i));
  return out;
}

// The bits of a packed table, least significant first, read here by hand.
uint64_t bits_at(const Bytes& bytes, uint64_t position, uint32_t width) {
  // Bit p of the table is bit p % 8 of byte p / 8, and the first bit read becomes the lowest of
  // the result. The byte 0x3D read two bits at a time gives 1, 3, 3 and 0. The width may be up to
  // 64, and at() throws past the end.
  uint64_t value = 0;
  for (uint32_t i = 0; i < width; ++i) {
    const uint64_t at = position + i;
    value |= uint64_t{(bytes.at(at / 8) >> (at % 8)) & 1u} << i;
  }
  return value;
}

Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Builds the bytes by shifting, so the expected image does not depend on the host's byte order:
// 0x1B51504D becomes 4D 50 51 1B.
Bytes le32(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (const uint32_t value : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// Decoders from the libraries themselves: empty on any failure, and a
// capacity one past the expected size so that longer output shows.
Bytes inflate(const Bytes& in, size_t capacity) {
  Bytes out(capacity + 1);
  // In and out: it holds the room before the call and the length after it. Output beyond the room
  // is an error in zlib, so data that is far too long gives an empty result and fails the
  // comparison too.
  uLongf size = out.size();
  if (uncompress(out.data(), &size, in.data(), static_cast<uLong>(in.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

Bytes bunzip(const Bytes& in, size_t capacity) {
  Bytes out(capacity + 1);
  unsigned size = static_cast<unsigned>(out.size());
  // The library takes the source as a pointer to non-const char, so it gets a copy of its own and
  // the caller's bytes cannot change.
  Bytes source = in;
  if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(source.data()),
                                 static_cast<unsigned>(source.size()), 0, 0) != BZ_OK)
    return {};
  out.resize(size);
  return out;
}

// A classic .lzma stream (13-byte header, then data); all input must be used.
Bytes unlzma(const Bytes& in, size_t capacity) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // UINT64_MAX lifts the decoder's memory limit, so a large dictionary size in the header cannot
  // make the decoding fail.
  if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return {};
  Bytes out(capacity + 1);
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  // Reaching the end of the stream is not enough: bytes left over would mean that the writer
  // stored more than the stream, so they count as a failure as well.
  const bool whole = ret == LZMA_STREAM_END && stream.avail_in == 0;
  out.resize(stream.total_out);
  lzma_end(&stream);
  return whole ? out : Bytes{};
}

// Text and zero runs: every method shrinks it.
Bytes compressible(size_t size) {
  const char text[] = "Vantorel sector ";  // 16 bytes, then 32 zeros
  Bytes out(size);
  // The pattern repeats every 48 bytes, a multiple of 16, so i % 16 starts at the text's first
  // letter in each round. At i = 50 both remainders are 2, which gives 'n'.
  for (size_t i = 0; i < size; ++i) out[i] = i % 48 < 16 ? static_cast<uint8_t>(text[i % 16]) : 0;
  return out;
}

// How one file is to be packed and the flags that must come out. `compression` is the method byte
// at the head of each packed sector; the imploded cases have 0 there, since their sectors carry no
// method byte. Dictionary codes 4, 5 and 6 stand for 64 << code bytes, so 1, 2 and 4 KiB.
struct MethodCase {
  const char* what;
  uint8_t compression;
  bool imploded;
  bool coded_literals;
  unsigned dictionary_code;
  bool lzma_end_marker;
  bool encrypted, key_adjusted;
  uint32_t padding;
  uint32_t flags;  // expected
};

// Undoes one stored (decrypted) sector layer by layer with the libraries;
// PKWARE and sparse layers are compared with their encoders' output for
// the layer below, since the writer must have fed them exactly that.
void expect_sector(const Bytes& stored, const MethodCase& c, const Bytes& chunk) {
  // An imploded sector is PKWARE data from its first byte, so the whole of it is compared. Reading
  // a method byte here would take away the first byte of the data.
  if (c.imploded) {
    EXPECT_EQ(stored, mpqtest::pkware_implode(chunk, c.coded_literals, c.dictionary_code));
    return;
  }
  // An ASSERT leaves this function alone, and the caller goes on with the next sector.
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[0], c.compression);
  Bytes body(stored.begin() + 1, stored.end());
  // The layer under bzip2 or zlib need not be shorter than the chunk, so the decoders get ample
  // room. A 512-byte chunk gets 2048.
  const size_t room = chunk.size() * 2 + 1024;
  // Has to come before the bit tests: LZMA's value 0x12 is also the sum of bzip2's 0x10 and zlib's
  // 0x02, and would be taken for both of them.
  if (c.compression == mpqtest::kMethodLzma) {
    ASSERT_GE(body.size(), 14u);
    EXPECT_EQ(body[0], 0);  // filter byte
    // The filter byte, one byte of properties and four of dictionary size come first, so the
    // 8-byte length starts at 6. All ones there means that the length is unknown and an end marker
    // closes the stream.
    EXPECT_EQ(base::load_u64le(&body[6]), c.lzma_end_marker ? UINT64_MAX : chunk.size());
    EXPECT_EQ(unlzma(Bytes(body.begin() + 1, body.end()), chunk.size()), chunk);
    return;
  }
  // Layers come off in the reverse order of packing: bzip2, then PKWARE, then zlib, with sparse
  // innermost. For 0x30 the unpacked bzip2 data must equal the sparse encoder's output for the
  // chunk.
  const Bytes below_zlib = c.compression & mpqtest::kMethodSparse ? mpqtest::sparse_compress(chunk) : chunk;
  if (c.compression & mpqtest::kMethodBzip2) body = bunzip(body, room);
  if (c.compression & mpqtest::kMethodPkware) {  // the cases never put zlib under PKWARE
    EXPECT_EQ(body, mpqtest::pkware_implode(below_zlib, c.coded_literals, c.dictionary_code));
    return;
  }
  if (c.compression & mpqtest::kMethodZlib) body = inflate(body, room);
  EXPECT_EQ(body, below_zlib);
}

// 1300 bytes in 512-byte sectors: three sectors, a table of four entries.
TEST(WriterSelfcheck, CompressedSectorsUndoLayerByLayer) {
  // The expected flags add 0x200 for compression by method byte or 0x100 for implosion, 0x10000
  // for encryption and 0x30000 for an adjusted key. The adjusted sparse and bzip2 case thus gives
  // 0x80030200.
  const MethodCase cases[] = {
      {"zlib", 0x02, false, false, 6, true, false, false, 0, 0x80000200},
      {"bzip2", 0x10, false, false, 6, true, false, false, 0, 0x80000200},
      {"PKWARE, raw literals, 1 KiB", 0x08, false, false, 4, true, false, false, 0, 0x80000200},
      {"PKWARE, coded literals, 2 KiB, encrypted", 0x08, false, true, 5, true, true, false, 0, 0x80010200},
      {"sparse", 0x20, false, false, 6, true, false, false, 0, 0x80000200},
      {"sparse then zlib", 0x22, false, false, 6, true, false, false, 0, 0x80000200},
      {"sparse then bzip2, key adjusted", 0x30, false, false, 6, true, false, true, 0, 0x80030200},
      {"PKWARE then bzip2", 0x18, false, false, 6, true, false, false, 0, 0x80000200},
      {"LZMA with end marker", 0x12, false, false, 6, true, false, false, 0, 0x80000200},
      {"LZMA without end marker, encrypted", 0x12, false, false, 6, false, true, false, 0, 0x80010200},
      {"imploded, 4 KiB, padding after", 0, true, false, 6, true, false, false, 21, 0x80000100},
      {"imploded, coded literals, key adjusted", 0, true, true, 4, true, false, true, 0, 0x80030100},
  };
  const Bytes data = compressible(1300);
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriterFile f{.name = "war3map.j", .data = data, .encrypted = c.encrypted, .key_adjusted = c.key_adjusted,
                 .padding_after = c.padding};
    f.compression = c.compression;
    f.imploded = c.imploded;
    f.pkware_coded_literals = c.coded_literals;
    f.pkware_dictionary_code = c.dictionary_code;
    f.lzma_end_marker = c.lzma_end_marker;
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({f}, {.sector_shift = 0}, &layout);
    const bool encrypted = c.encrypted || c.key_adjusted;
    const uint32_t key = c.key_adjusted ? (kWar3mapJKey + 0x20) ^ 1300 : kWar3mapJKey;
    const Block block = block_entry(image, layout, 0);
    EXPECT_EQ(block.flags, c.flags);
    EXPECT_EQ(block.file_size, 1300u);

    Bytes table = slice(image, 0x20, 16);
    // The offset table has the key just below the first sector's, so it shares no key with a
    // sector of the file, whose keys count upwards from `key`.
    if (encrypted) mpq::decrypt_block(table, key - 1);
    const std::vector<uint32_t> offsets = {u32_at(table, 0), u32_at(table, 4), u32_at(table, 8), u32_at(table, 12)};
    // The first sector begins where the table ends, so the first offset is also the table's size:
    // four entries of four bytes. The last entry is the end of the third sector.
    ASSERT_EQ(offsets[0], 16u);
    ASSERT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    EXPECT_EQ(block.stored_size, offsets[3] + c.padding);
    EXPECT_EQ(u32_at(image, 0x10), 0x20 + block.stored_size);  // the hash table follows the padding
    const WrittenFile& written = layout.files.at(0);
    EXPECT_EQ(written.sector_table, offsets);
    EXPECT_EQ(written.raw_sectors, std::vector<bool>(3, false));
    if (encrypted) {
      EXPECT_EQ(written.key, key);
    }
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Bytes stored = slice(image, 0x20 + offsets[i], offsets[i + 1] - offsets[i]);
      if (encrypted) mpq::decrypt_block(stored, key + i);
      const Bytes chunk = slice(data, 512 * i, std::min<uint32_t>(512, 1300 - 512 * i));
      // A sector is kept packed when the result, method byte included, is shorter than the chunk.
      // An equal length would mean raw data, so this shows that the sector really went through the
      // method under test.
      EXPECT_LT(stored.size(), chunk.size());
      expect_sector(stored, c, chunk);
    }
  }
}

// Small files whose every stored byte is known: "abc" never shrinks, and
// its Adler-32 seeded with 0 is the published 0x024A0126.
TEST(WriterSelfcheck, SectorTablesAndChecksumsExactBytes) {
  // One file of a single sector and the exact bytes that must lie at 0x20: sector table, data and,
  // where asked for, the checksum sector. `forms`, `sums` and `method_byte` override what the
  // writer would choose for itself.
  struct Case {
    const char* what;
    Bytes data;
    uint8_t compression;  // 0: imploded
    bool checksums;
    ChecksumSector sector;
    std::map<uint32_t, SectorForm> forms;
    std::map<uint32_t, uint32_t> sums;
    std::optional<uint8_t> method_byte;
    bool encrypted;
    Bytes want;  // decrypted
  };
  const Bytes abc = {'a', 'b', 'c'};
  // The last four bytes are zlib's own Adler-32, which starts from 1 and gives 0x024D0127 for
  // "abc". The sector checksums start from 0 and give 0x024A0126, so the two must not be mixed up.
  const Bytes zlib_abc = hex("78da 4b4c4a06 00 024d0127");  // zlib level 9 of "abc"
  const Bytes ab_zeros = hex("6162 00000000000000");  // sparse: 1 + 4 + (1 + 2) + 1 bytes, no shorter
  // The tables follow from the lengths. With a checksum, "abc" starts at 12, ends at 15 (0x0F),
  // and four bytes of checksum end at 19 (0x13). Forced packing gives 8 + 1 method byte + 11 bytes
  // of zlib data = 20 (0x14). The zero sector ends at 12 + 512 = 0x20C. Its sum would be 0, which
  // stands for "no checksum", so all ones is written.
  const Case cases[] = {
      {"compressed form exactly as long: raw", ab_zeros, 0x20, false, ChecksumSector::raw, {}, {}, {}, false,
       concat({hex("08000000 11000000"), ab_zeros})},
      {"too short to shrink: raw", abc, 0x02, false, ChecksumSector::raw, {}, {}, {}, false,
       hex("08000000 0b000000 616263")},
      {"imploded, raw all the same", abc, 0, false, ChecksumSector::raw, {}, {}, {}, false,
       hex("08000000 0b000000 616263")},
      {"checksum of the raw sector", abc, 0x02, true, ChecksumSector::raw, {}, {}, {}, false,
       hex("0c000000 0f000000 13000000 616263 26014a02")},
      {"table encrypted, checksum sector not", abc, 0x02, true, ChecksumSector::raw, {}, {}, {}, true,
       hex("0c000000 0f000000 13000000 616263 26014a02")},
      {"zlib checksum sector not shorter: raw", abc, 0x02, true, ChecksumSector::zlib, {}, {}, {}, false,
       hex("0c000000 0f000000 13000000 616263 26014a02")},
      {"empty checksum sector", abc, 0x02, true, ChecksumSector::empty, {}, {}, {}, false,
       hex("0c000000 0f000000 0f000000 616263")},
      {"wrong checksum forced", abc, 0x02, true, ChecksumSector::raw, {}, {{0, 0x12345678}}, {}, false,
       hex("0c000000 0f000000 13000000 616263 78563412")},
      {"checksum 0: none", abc, 0x02, true, ChecksumSector::raw, {}, {{0, 0}}, {}, false,
       hex("0c000000 0f000000 13000000 616263 00000000")},
      {"forced compressed though longer", abc, 0x02, false, ChecksumSector::raw, {{0, SectorForm::compressed}}, {},
       {}, false, concat({hex("08000000 14000000 02"), zlib_abc})},
      {"method byte replaced", abc, 0x02, false, ChecksumSector::raw, {{0, SectorForm::compressed}}, {}, 0x41,
       false, concat({hex("08000000 14000000 41"), zlib_abc})},
      {"zero sector forced raw sums to 0, written as all ones", Bytes(512, 0), 0x02, true, ChecksumSector::raw,
       {{0, SectorForm::raw}}, {}, {}, false,
       concat({hex("0c000000 0c020000 10020000"), Bytes(512, 0), hex("ffffffff")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterFile f{.name = "war3map.j", .data = c.data, .encrypted = c.encrypted};
    f.compression = c.compression;
    f.imploded = c.compression == 0;
    f.sector_checksums = c.checksums;
    f.checksum_sector = c.sector;
    f.sector_forms = c.forms;
    f.checksum_values = c.sums;
    f.method_byte = c.method_byte;
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({f}, {.sector_shift = 0}, &layout);
    // One sector needs two offsets, its start and its end. A checksum sector adds a third, the end
    // of the checksums.
    const uint32_t table_bytes = c.checksums ? 12 : 8;
    Bytes got = slice(image, 0x20, c.want.size());
    if (c.encrypted) {
      EXPECT_NE(got, c.want);
      // Only the table and the file's data are decrypted. The checksum bytes behind them are
      // compared as they were read, which is what shows that the writer left them unencrypted.
      mpq::decrypt_block(std::span(got).first(table_bytes), kWar3mapJKey - 1);
      mpq::decrypt_block(std::span(got).subspan(table_bytes, c.data.size()), kWar3mapJKey);
    }
    EXPECT_EQ(got, c.want);
    // For the encrypted case with checksums this adds up to 0x80000000 + 0x200 + 0x04000000 +
    // 0x10000 = 0x84010200.
    const uint32_t flags = 0x80000000 | (c.compression == 0 ? 0x100 : 0x200) | (c.checksums ? 0x04000000 : 0) |
                           (c.encrypted ? 0x10000 : 0);
    EXPECT_EQ(block_entry(image, layout, 0), (Block{0x20, static_cast<uint32_t>(c.want.size()),
                                                    static_cast<uint32_t>(c.data.size()), flags}));
  }
}

// The sector table damage helper patches through the table's encryption.
TEST(WriterSelfcheck, SectorTableEntryDamage) {
  WriterFile f{.name = "war3map.j", .data = compressible(1300), .encrypted = true};
  f.compression = mpqtest::kMethodZlib;
  WrittenLayout layout;
  Bytes image = mpqtest::write_archive({f}, {.sector_shift = 0}, &layout);
  const Bytes before = image;
  std::vector<uint32_t> want = layout.files.at(0).sector_table;
  ASSERT_EQ(want.size(), 4u);
  want[2] = 0x99;
  // The helper must update the layout along with the image, so that a test that damages several
  // entries, or reads the table back from the layout, sees what is really stored.
  mpqtest::set_sector_table_entry(image, layout, 0, 2, 0x99);
  EXPECT_EQ(layout.files.at(0).sector_table, want);
  // Compared after decryption, because changing one plain entry also changes the encrypted bytes
  // of the entry after it.
  const Bytes table = decrypted(image, 0x20, 16, kWar3mapJKey - 1);
  EXPECT_EQ(u32s(table, 0, 4), want);
  // The table takes 0x20 to 0x30, so everything from 0x30 on must be just as it was before the
  // damage.
  EXPECT_EQ(slice(image, 0x30, image.size() - 0x30), slice(before, 0x30, before.size() - 0x30));
  EXPECT_THROW(mpqtest::set_sector_table_entry(image, layout, 0, 4, 0), std::out_of_range);
}

// 64 equal sectors have 64 equal checksums, which zlib packs.
TEST(WriterSelfcheck, ChecksumSectorRawOrZlib) {
  const Bytes data(64 * 512, 'x');
  for (const ChecksumSector form : {ChecksumSector::raw, ChecksumSector::zlib}) {
    SCOPED_TRACE(form == ChecksumSector::raw ? "raw" : "zlib");
    WriterFile f{.name = "war3map.j", .data = data};
    f.compression = mpqtest::kMethodZlib;
    f.sector_checksums = true;
    f.checksum_sector = form;
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({f}, {.sector_shift = 0}, &layout);
    std::vector<uint32_t> table;
    // 64 sectors need 65 offsets, and the checksum sector's end makes 66. Entry 64 is therefore
    // both the end of the data and the start of the checksums.
    for (uint32_t i = 0; i < 66; ++i) table.push_back(u32_at(image, 0x20 + 4 * i));
    ASSERT_EQ(table[0], 66u * 4);
    const uint32_t length = table[1] - table[0];
    const Bytes first = slice(image, 0x20 + table[0], length);
    ASSERT_EQ(first[0], mpqtest::kMethodZlib);
    EXPECT_EQ(inflate(Bytes(first.begin() + 1, first.end()), 512), Bytes(512, 'x'));
    // The sum runs over the sector as stored, method byte and packed data together, and not over
    // the plain bytes. It starts from 0.
    const uint32_t sum = static_cast<uint32_t>(adler32(0, first.data(), length));
    std::vector<uint32_t> sums(64, sum);
    for (uint32_t i = 0; i < 64; ++i) {
      EXPECT_EQ(table[i + 1] - table[i], length) << i;
      EXPECT_EQ(slice(image, 0x20 + table[i], length), first) << i;
    }
    Bytes checksums = slice(image, 0x20 + table[64], table[65] - table[64]);
    // The 64 sums take 256 bytes raw. In packed form the sector is shorter and opens with a method
    // byte like a data sector, and the length is what tells the two apart.
    if (form == ChecksumSector::zlib) {
      ASSERT_LT(checksums.size(), 256u);
      EXPECT_EQ(checksums[0], mpqtest::kMethodZlib);
      checksums = inflate(Bytes(checksums.begin() + 1, checksums.end()), 256);
    }
    ASSERT_EQ(checksums.size(), 256u);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(u32_at(checksums, 4 * i), sum) << i;
    EXPECT_EQ(layout.files.at(0).checksums, sums);
  }
  EXPECT_EQ(adler32(0, reinterpret_cast<const Bytef*>("abc"), 3), 0x024A0126u);  // published
}

TEST(WriterSelfcheck, SingleUnitCompressed) {
  struct Case {
    const char* what;
    Bytes data;
    uint8_t compression;
    bool imploded, encrypted;
    bool shrinks;
    uint32_t flags;
  };
  // A single unit has no sector table, so its data starts right at 0x20. When packing gains
  // nothing the data is stored raw but the 0x200 flag stays: only the stored size, equal to the
  // file size, shows it.
  const Case cases[] = {
      {"zlib", compressible(3000), 0x02, false, false, true, 0x81000200},
      {"bzip2, encrypted with the key itself", compressible(3000), 0x10, false, true, true, 0x81010200},
      {"incompressible: raw", mpqtest::pattern_bytes(3000, 5), 0x02, false, false, false, 0x81000200},
      {"imploded", compressible(3000), 0, true, false, true, 0x81000100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterFile f{.name = "war3map.j", .data = c.data, .encrypted = c.encrypted, .single_unit = true};
    f.compression = c.compression;
    f.imploded = c.imploded;
    WrittenLayout layout;
    // With 512-byte sectors a 3000-byte file would fill six, so a writer that split it up would
    // fail the checks below.
    const Bytes image = mpqtest::write_archive({f}, {.sector_shift = 0}, &layout);  // sectors far smaller
    const Block block = block_entry(image, layout, 0);
    EXPECT_EQ(block.flags, c.flags);
    EXPECT_EQ(block.file_size, 3000u);
    EXPECT_EQ(block.stored_size < 3000, c.shrinks);
    EXPECT_EQ(layout.files.at(0).raw_sectors, std::vector<bool>{!c.shrinks});
    Bytes stored = slice(image, 0x20, block.stored_size);
    if (c.encrypted) mpq::decrypt_block(stored, kWar3mapJKey);
    if (!c.shrinks) {
      EXPECT_EQ(stored, c.data);
    } else if (c.imploded) {
      // The case sets no PKWARE options, so this also pins the writer's defaults: raw literals and
      // dictionary code 6.
      EXPECT_EQ(stored, mpqtest::pkware_implode(c.data, false, 6));
    } else {
      ASSERT_EQ(stored[0], c.compression);
      const Bytes body(stored.begin() + 1, stored.end());
      EXPECT_EQ(c.compression == 0x02 ? inflate(body, 3000) : bunzip(body, 3000), c.data);
    }
  }
}

// ---------------------------------------------------------------- later formats

// One 100-byte file; every offset below is worked out by hand. HET of one
// file: 2 slots, 1 index bit, 1 byte: 32 + 2 + 1 = 35 bytes + 12. BET: 1
// flag (no bits), offset/size/stored widths from the values, 21 or 22 bits
// of record in 3 bytes, 56-bit name part in 7 bytes: 76 + 4 + 3 + 7 = 90 + 12.
TEST(WriterSelfcheck, LaterFormatHeaders) {
  struct Case {
    const char* what;
    WriterOptions options;
    uint64_t header_at;
    uint32_t header_size;
    uint64_t archive_size;
    uint64_t hash, block, hi_block, het, bet;  // archive-relative; 0: none
    uint32_t hash_count, block_count;
    // In header order from 0x44 on: hash table, block table, hi-block table, HET, BET. The HET and
    // BET sizes include the 12-byte envelope, so 35 and 90 become 47 and 102.
    uint64_t stored_sizes[5];  // format 4
  };
  // Each offset is the end of the part before it. In format 2 the file takes 0x2C to 0x90, the
  // hash table ends at 0x190, the block table at 0x1A0 and the hi-block table at 0x1A2. In format
  // 4 the file ends at 0x134, HET at 0x163, BET at 0x1C9, the hash table at 0x2C9 and the block
  // table at 0x2D9.
  const Case cases[] = {
      {"format 2 with a hi-block table", {.format_version = 1, .hi_block_table = true}, 0, 0x2C, 0x1A2,
       0x90, 0x190, 0x1A0, 0, 0, 16, 1, {}},
      {"format 2 without", {.format_version = 1}, 0, 0x2C, 0x1A0, 0x90, 0x190, 0, 0, 0, 16, 1, {}},
      {"format 3 with HET/BET", {.format_version = 2, .het_bet_tables = true}, 0, 0x44, 0x24D,
       0x13D, 0x23D, 0, 0xA8, 0xD7, 16, 1, {}},
      {"format 4 behind a replay's user data", {.sector_shift = 5, .user_data_block = true, .format_version = 3,
                                                .user_data_span = 1024, .het_bet_tables = true},
       1024, 0xD0, 0x2D9, 0x1C9, 0x2C9, 0, 0x134, 0x163, 16, 1, {256, 16, 0, 47, 102}},
      {"format 4, HET/BET only", {.format_version = 3, .het_bet_tables = true, .classic_tables = false}, 0, 0xD0,
       0x1C9, 0, 0, 0, 0x134, 0x163, 0, 0, {0, 0, 0, 47, 102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({file("war3map.j", 100)}, c.options, &layout);
    const uint64_t h = c.header_at;
    const uint16_t version = c.options.format_version;
    ASSERT_EQ(image.size(), h + c.archive_size);
    EXPECT_EQ(layout.archive_size, c.archive_size);
    EXPECT_EQ(u32_at(image, h + 0x00), 0x1A51504Du);
    EXPECT_EQ(u32_at(image, h + 0x04), c.header_size);
    EXPECT_EQ(u32_at(image, h + 0x08), c.archive_size);
    EXPECT_EQ(u16_at(image, h + 0x0C), version);
    EXPECT_EQ(u16_at(image, h + 0x0E), c.options.sector_shift);
    EXPECT_EQ(u32_at(image, h + 0x10), c.hash);
    EXPECT_EQ(u32_at(image, h + 0x14), c.block);
    EXPECT_EQ(u32_at(image, h + 0x18), c.hash_count);
    EXPECT_EQ(u32_at(image, h + 0x1C), c.block_count);
    EXPECT_EQ(base::load_u64le(&image[h + 0x20]), c.hi_block);
    EXPECT_EQ(u32_at(image, h + 0x28), 0u);  // both hi16 parts
    // An absent table is 0 in the layout, not the header's own position, so the header's offset is
    // added only when there is a table.
    EXPECT_EQ(layout.hi_block_table_offset, c.hi_block ? h + c.hi_block : 0);
    if (c.hi_block) {
      EXPECT_EQ(u16_at(image, h + c.hi_block), 0u);
    }
    if (c.options.user_data_block) {
      // The 1024 bytes up to the header consist of these four 4-byte fields and 1008 bytes more,
      // hence the 1008 in second place.
      EXPECT_EQ(slice(image, 0, 16), le32({0x1B51504D, 1008, 1024, 16}));
    }
    if (c.block) {
      EXPECT_EQ(block_entry(image, layout, 0).offset, c.header_size);
    }
    // The shorter header of format 2 ends at 0x2C, where the file's data begins. Reading on would
    // compare file bytes with header fields.
    if (version < 2) continue;
    EXPECT_EQ(base::load_u64le(&image[h + 0x2C]), c.archive_size);
    EXPECT_EQ(base::load_u64le(&image[h + 0x34]), c.bet);
    EXPECT_EQ(base::load_u64le(&image[h + 0x3C]), c.het);
    EXPECT_EQ(layout.het_table_offset, h + c.het);
    EXPECT_EQ(layout.bet_table_offset, h + c.bet);
    EXPECT_EQ(slice(image, h + c.het, 12), le32({0x1A544548, 1, 35}));  // "HET\x1A"
    EXPECT_EQ(slice(image, h + c.bet, 12), le32({0x1A544542, 1, 90}));  // "BET\x1A"
    // Format 3 ends its header at 0x44, so the five sizes and the bytes behind them are there from
    // format 4 on.
    if (version < 3) continue;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(base::load_u64le(&image[h + 0x44 + 8 * i]), c.stored_sizes[i]) << i;
    EXPECT_EQ(slice(image, h + 0x6C, 0xD0 - 0x6C), Bytes(0xD0 - 0x6C, 0));  // chunk size, MD5s
  }
}

// The payload after a HET/BET envelope, decrypted and, when the stored
// size says so, inflated.
Bytes het_bet_payload(const Bytes& image, uint64_t offset, uint64_t stored_size, uint32_t key) {
  // The envelope stays unencrypted, and its third field is the size of the plain payload without
  // the envelope. It stays the same when the payload is packed, so a stored payload shorter than
  // this is a packed one.
  const uint32_t size = u32_at(image, offset + 8);
  Bytes payload = decrypted(image, offset + 12, stored_size - 12, key);
  if (payload.size() < size) {
    // This helper opens zlib only. For another method it returns nothing, so a comparison with a
    // real payload fails instead of passing on undecoded bytes.
    if (payload.at(0) != 0x02) return {};
    payload = inflate(Bytes(payload.begin() + 1, payload.end()), size);
  }
  return payload;
}

// "(listfile)" and "(attributes)" with their published 64-bit name hashes
// 0x3BC43BB0B2F3866A and 0x6955E9E414C107A7; slot count 3, homes h % 3.
TEST(WriterSelfcheck, HetAndBetByHand) {
  struct Case {
    const char* what;
    uint32_t bits;
    bool classic;
    Bytes slots;
    std::vector<uint32_t> het_slots;
    // The slot order runs from the low bits up. 0xD3 reads 3, 0, 1, 3: slot 0 empty, file 0 in
    // slot 1, file 1 in slot 2, then the two spare bits. 0xF4 reads 0, 1, 3, 3 for the case where
    // the files take slots 0 and 1.
    uint8_t index_byte;  // 2-bit indexes, empty slots and spare bits all ones
    uint64_t parts[2];
  };
  // A slot holds the top byte of the shortened hash with its high bit set, so no name can give the
  // 0 of an empty slot. 0x3B becomes BB and 0x69 becomes E9. At 40 bits the top bytes are B0 and
  // E4, which have the bit already. The remaining bits go to the BET table as the name part.
  const Case cases[] = {
      {"64 bits", 64, true, hex("00 bb e9"), {1, 2}, 0xD3, {0xC43BB0B2F3866A, 0x55E9E414C107A7}},
      {"48 bits, no classic tables", 48, false, hex("00 bb e9"), {1, 2}, 0xD3, {0xB0B2F3866A, 0xE414C107A7}},
      {"40 bits: both home at 0", 40, true, hex("b0 e4 00"), {0, 1}, 0xF4, {0xB2F3866A, 0x14C107A7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrittenLayout layout;
    WriterOptions options{.format_version = 3, .het_bet_tables = true, .classic_tables = c.classic};
    options.het_hash_bits = c.bits;
    const Bytes image = mpqtest::write_archive({file("(listfile)", 10), file("(attributes)", 20)}, options, &layout);
    const Bytes het = het_bet_payload(image, layout.het_table_offset, layout.het_stored_size, kHashKey);
    ASSERT_EQ(het.size(), 36u);
    EXPECT_EQ(u32s(het, 0, 8), (std::vector<uint32_t>{36, 2, 3, c.bits, 2, 0, 2, 1}));
    EXPECT_EQ(slice(het, 32, 3), c.slots);
    EXPECT_EQ(het[35], c.index_byte);

    // The HET slot already holds the top byte, so the BET table keeps the rest. For 64 bits that
    // is 56 a name, two names fill 14 bytes, and the payload is 76 + 4 + 5 + 14 = 99 bytes.
    const uint32_t part_bits = c.bits - 8;
    const uint32_t part_bytes = (2 * part_bits + 7) / 8;
    const uint32_t size = 76 + 4 + 5 + part_bytes;
    const Bytes bet = het_bet_payload(image, layout.bet_table_offset, layout.bet_stored_size, kBlockKey);
    ASSERT_EQ(bet.size(), size);
    // Offsets 0xD0 and 0xDA take 8 bits, sizes up to 20 take 5: records of 18 bits.
    EXPECT_EQ(u32s(bet, 0, 19), (std::vector<uint32_t>{size, 2, 0x10, 18, 0, 8, 13, 18, 18, 8, 5, 5, 0, 0,
                                                        part_bits, 0, part_bits, part_bytes, 1}));
    EXPECT_EQ(u32_at(bet, 76), 0x80000000u);
    const Bytes records = slice(bet, 80, 5);
    const uint64_t want[2][3] = {{0xD0, 10, 10}, {0xDA, 20, 20}};
    for (int i = 0; i < 2; ++i) {
      // Records are packed without gaps: the second starts at bit 18, inside the third byte.
      // Together they take 36 bits, which round up to the 5 bytes sliced above.
      EXPECT_EQ(bits_at(records, 18 * i, 8), want[i][0]) << i;
      EXPECT_EQ(bits_at(records, 18 * i + 8, 5), want[i][1]) << i;
      EXPECT_EQ(bits_at(records, 18 * i + 13, 5), want[i][2]) << i;
      // The name parts begin on a byte boundary at 85, behind the 76-byte header, one 4-byte flag
      // value and 5 bytes of records.
      EXPECT_EQ(bits_at(bet, 85 * 8 + part_bits * i, part_bits), c.parts[i]) << i;
    }
    EXPECT_EQ(layout.het_slots, c.het_slots);
  }
}

// A hundred empty files: the BET records repeat, so zlib shrinks the payload.
TEST(WriterSelfcheck, CompressedHetAndBet) {
  std::vector<WriterFile> files;
  for (int i = 0; i < 100; ++i) files.push_back(file(("empty\\" + std::to_string(i)).c_str(), 0));
  WriterOptions options{.hash_table_entries = 256, .format_version = 3, .het_bet_tables = true};
  WrittenLayout plain_layout, packed_layout;
  const Bytes plain = mpqtest::write_archive(files, options, &plain_layout);
  options.compress_het_bet = true;
  const Bytes packed = mpqtest::write_archive(files, options, &packed_layout);
  EXPECT_FALSE(plain_layout.bet_compressed);
  ASSERT_TRUE(packed_layout.bet_compressed);
  const uint64_t bet_at = packed_layout.bet_table_offset;
  // The header starts at 0 here, so 0x64 is the last of the five sizes from 0x44 on, that of the
  // BET table. It has to give the packed size.
  EXPECT_EQ(base::load_u64le(&packed[0x64]), packed_layout.bet_stored_size);
  EXPECT_LT(packed_layout.bet_stored_size, plain_layout.bet_stored_size);
  // Both envelopes must be the same, since the size in them is that of the plain payload. Packing
  // shows in the header's stored size alone.
  EXPECT_EQ(slice(packed, bet_at, 12), slice(plain, plain_layout.bet_table_offset, 12));
  const Bytes want = het_bet_payload(plain, plain_layout.bet_table_offset, plain_layout.bet_stored_size, kBlockKey);
  EXPECT_EQ(het_bet_payload(packed, bet_at, packed_layout.bet_stored_size, kBlockKey), want);
  EXPECT_EQ(het_bet_payload(packed, packed_layout.het_table_offset, packed_layout.het_stored_size, kHashKey),
            het_bet_payload(plain, plain_layout.het_table_offset, plain_layout.het_stored_size, kHashKey));
}

// Junk slots take their slots first, and the files probe past them; a
// chosen method packs each payload that it makes shorter (bzip2 leaves a
// BET of two entries plain).
TEST(WriterSelfcheck, HetJunkSlotsAndForcedPacking) {
  // Homes in 4 slots: (listfile) 2, (attributes) 3. Junk at 2 sends
  // (listfile) to 3 and (attributes) on, wrapping, to 0.
  WriterOptions options{.format_version = 3, .het_bet_tables = true, .classic_tables = false};
  options.het_slot_count = 4;
  options.het_junk_slots = {{.slot = 2, .byte = 0x55, .index = 3}};
  const std::vector<WriterFile> files = {file("(listfile)", 10), file("(attributes)", 20)};
  WrittenLayout layout;
  const Bytes image = mpqtest::write_archive(files, options, &layout);
  const Bytes het = het_bet_payload(image, layout.het_table_offset, layout.het_stored_size, kHashKey);
  ASSERT_EQ(het.size(), 37u);
  EXPECT_EQ(u32s(het, 0, 8), (std::vector<uint32_t>{37, 2, 4, 64, 2, 0, 2, 1}));
  EXPECT_EQ(slice(het, 32, 4), hex("e9 00 55 bb"));
  // The junk entry's index equals the all-ones value of an empty slot, so only the slot byte, 0x55
  // against 0, tells the two apart.
  EXPECT_EQ(het[36], 0x3D);  // 2-bit indexes 1, 3 (empty), 3 (the junk's), 0
  EXPECT_EQ(layout.het_slots, (std::vector<uint32_t>{3, 0}));

  // 256 slots pack shorter with any method; two BET records do not, and stay plain.
  options.het_slot_count = 256;
  WrittenLayout wide_layout, packed_layout;
  const Bytes wide = mpqtest::write_archive(files, options, &wide_layout);
  const Bytes wide_het = het_bet_payload(wide, wide_layout.het_table_offset, wide_layout.het_stored_size, kHashKey);
  // A 32-byte header, 256 slot bytes, and 256 indexes of 2 bits, which make 64 bytes.
  ASSERT_EQ(wide_het.size(), 32u + 256 + 64);
  const Bytes bet = het_bet_payload(wide, wide_layout.bet_table_offset, wide_layout.bet_stored_size, kBlockKey);
  for (const uint8_t methods : {mpqtest::kMethodZlib, mpqtest::kMethodBzip2, mpqtest::kMethodLzma}) {
    options.het_bet_methods = methods;
    const Bytes packed = mpqtest::write_archive(files, options, &packed_layout);
    ASSERT_TRUE(packed_layout.het_compressed) << int(methods);
    // Compared in packed form with pack_payload's result for the same plain table, because
    // het_bet_payload can open zlib only.
    EXPECT_EQ(decrypted(packed, packed_layout.het_table_offset + 12, packed_layout.het_stored_size - 12, kHashKey),
              mpqtest::pack_payload(wide_het, methods))
        << int(methods);
    const Bytes packed_bet = mpqtest::pack_payload(bet, methods);
    // The writer must keep the packed form only when it is strictly shorter. The line after it
    // checks that the bytes stored are those of the form the layout reports.
    EXPECT_EQ(packed_layout.bet_compressed, packed_bet.size() < bet.size()) << int(methods);
    EXPECT_EQ(decrypted(packed, packed_layout.bet_table_offset + 12, packed_layout.bet_stored_size - 12, kBlockKey),
              packed_layout.bet_compressed ? packed_bet : bet)
        << int(methods);
  }
  EXPECT_EQ(slice(wide_het, 32 + 2, 1), hex("55"));  // the junk stays in slot 2
  options.het_bet_methods = 0;
  // Back to 4 slots before the failures below: in a table of 256, slot 4 would be a valid place
  // and the second call would have no reason to throw.
  options.het_slot_count = 4;

  options.het_junk_slots = {{.slot = 2, .byte = 0x55, .index = 4}};  // wider than 2 bits
  EXPECT_THROW(mpqtest::write_archive(files, options), std::invalid_argument);
  options.het_junk_slots = {{.slot = 4, .byte = 0x55, .index = 0}};
  EXPECT_THROW(mpqtest::write_archive(files, options), std::invalid_argument);
}

// The eleven names of a real replay give its HET table: the same header,
// slot bytes and empty slots, and the same name behind every slot. The
// replay's writer did not insert in block order (sync.events came after
// smartcam.events and resumable.events, initData after attributes.events:
// names that collide), so the files go in in an order that does the same;
// block i here is the replay's block kOrder[i].
TEST(WriterSelfcheck, HetMatchesARealReplay) {
  VANTOREL_NEEDS_FIXTURES();
  const std::string path = mpqtest::fixtures_dir() + "/sc2/2.0.3.24764_Antiga_Shipyard.SC2Replay";
  const Bytes real = mpqtest::read_file(path);
  const uint64_t h = 1024;
  ASSERT_EQ(u32_at(real, h), 0x1A51504Du);
  // The offsets in the header count from the header itself, so its position is added. HET's offset
  // is at 0x3C with its stored size at 0x5C, BET's at 0x34 with its size at 0x64.
  const uint64_t real_het = h + base::load_u64le(&real[h + 0x3C]);
  const uint64_t real_bet = h + base::load_u64le(&real[h + 0x34]);
  const Bytes het_want = het_bet_payload(real, real_het, base::load_u64le(&real[h + 0x5C]), kHashKey);
  const Bytes bet_want = het_bet_payload(real, real_bet, base::load_u64le(&real[h + 0x64]), kBlockKey);
  // 32 bytes of header, 14 slot bytes and 14 indexes of 4 bits in 7 bytes. The fields checked next
  // must agree, or the slices at 46 below would cut in the wrong place.
  ASSERT_EQ(het_want.size(), 53u);
  ASSERT_EQ(u32s(het_want, 0, 8), (std::vector<uint32_t>{53, 11, 14, 64, 4, 0, 4, 7}));

  const char* names[] = {"replay.details",         "replay.initData",          "replay.game.events",
                         "replay.message.events",  "replay.load.info",         "replay.sync.events",
                         "replay.smartcam.events", "replay.attributes.events", "replay.resumable.events",
                         "(listfile)",             "(attributes)"};  // the replay's block order
  // Maps a block here to the replay's block: block 1 here is the replay's block 2,
  // "replay.game.events". Indexes and name parts read from the written archive have to go through
  // it before they can be compared.
  constexpr uint32_t kOrder[] = {0, 2, 3, 4, 6, 8, 5, 7, 1, 9, 10};
  std::vector<WriterFile> files;
  for (const uint32_t block : kOrder) {
    files.push_back(file(names[block], 300));
    files.back().single_unit = true;
    files.back().compression = mpqtest::kMethodZlib;  // flags 0x81000200, as in the replay
  }
  WrittenLayout layout;
  const Bytes image = mpqtest::write_archive(
      files, {.sector_shift = 5, .user_data_block = true, .format_version = 3, .user_data_span = 1024,
              .het_bet_tables = true},
      &layout);
  const Bytes het = het_bet_payload(image, layout.het_table_offset, layout.het_stored_size, kHashKey);
  ASSERT_EQ(het.size(), 53u);
  EXPECT_EQ(slice(het, 0, 46), slice(het_want, 0, 46));  // header and slot bytes
  const Bytes indexes = slice(het, 46, 7), indexes_want = slice(het_want, 46, 7);
  for (uint32_t slot = 0; slot < 14; ++slot) {
    SCOPED_TRACE(slot);
    const uint64_t index = bits_at(indexes, 4 * slot, 4), index_want = bits_at(indexes_want, 4 * slot, 4);
    // The slot byte decides whether a slot is empty. With eleven files the real indexes run from 0
    // to 10, so the 4-bit value 15 cannot be a file.
    if (het[32 + slot] == 0) {
      EXPECT_EQ(index, 15u);  // empty: all ones
      EXPECT_EQ(index_want, 15u);
    } else {
      ASSERT_LT(index, 11u);
      EXPECT_EQ(kOrder[index], index_want);
    }
  }

  const Bytes bet = het_bet_payload(image, layout.bet_table_offset, layout.bet_stored_size, kBlockKey);
  ASSERT_GE(bet.size(), 77u);
  EXPECT_EQ(u32s(bet, 0x38, 5), u32s(bet_want, 0x38, 5));  // name part fields, flag count
  EXPECT_EQ(u32_at(bet, 76), u32_at(bet_want, 76));         // the one flag value
  EXPECT_EQ(u32_at(bet, 0x30), 0u);                         // no flag index bits, as in the replay
  EXPECT_EQ(u32_at(bet_want, 0x30), 0u);
  // The eleven name parts of 56 bits take 77 bytes at the end of the payload. They are found from
  // the end because the records before them can differ in width: the files here have other sizes
  // than the replay's.
  const Bytes parts = slice(bet, bet.size() - 77, 77), parts_want = slice(bet_want, bet_want.size() - 77, 77);
  for (uint32_t i = 0; i < 11; ++i)
    EXPECT_EQ(bits_at(parts, 56 * i, 56), bits_at(parts_want, 56 * kOrder[i], 56)) << names[kOrder[i]];
}

// ---------------------------------------------------------------- beyond 4 GiB

Bytes read_at(const std::string& path, uint64_t offset, size_t size) {
  // Reads just the piece asked for, since the file is over 4 GiB long. The one check after the
  // read covers a failed open, a failed seek and a file that ends too soon.
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (!in) throw std::runtime_error("short read");
  return bytes;
}

// A 4 GiB hole after the header: data at 0x1_0000_002C, every table past 4 GiB.
TEST(WriterSelfcheck, OffsetsBeyond32BitsThroughAHole) {
  constexpr uint64_t kHole = uint64_t{1} << 32;
  const std::string path = testing::TempDir() + "writer_selfcheck_hole.mpq";
  WriterFile f = file("war3map.j", 100);
  f.key_adjusted = true;
  // Format 1 has 32-bit offsets only, with no field for the high part, so the writer must refuse
  // and not cut the table offsets short.
  EXPECT_THROW(mpqtest::write_archive_with_hole(path, {f}, {}, kHole), std::length_error);  // format 1

  WrittenLayout layout;
  mpqtest::write_archive_with_hole(path, {f}, {.format_version = 1}, kHole, &layout);
  // The same layout as format 2 with a hi-block table, moved up by the hole. The options did not
  // ask for that table: the writer has to add it because the file's offset needs more than 32
  // bits.
  EXPECT_EQ(std::filesystem::file_size(path), kHole + 0x1A2);
  const Bytes header = read_at(path, 0, 0x2C);
  EXPECT_EQ(u32_at(header, 0x08), 0xFFFFFFFFu);  // the 64-bit size does not fit; unreliable anyway
  // The old fields keep the low 32 bits of the table offsets. The upper 16 bits follow at 0x28 and
  // 0x2A, so 1 and 0x90 together make 0x1_0000_0090.
  EXPECT_EQ(u32_at(header, 0x10), 0x90u);
  EXPECT_EQ(u32_at(header, 0x14), 0x190u);
  EXPECT_EQ(base::load_u64le(&header[0x20]), kHole + 0x1A0);
  EXPECT_EQ(u16_at(header, 0x28), 1u);
  EXPECT_EQ(u16_at(header, 0x2A), 1u);
  EXPECT_EQ(read_at(path, kHole + 0x1A0, 2), hex("0100"));  // hi-block: bits 32..47 of 0x1_0000_002C
  Bytes block = read_at(path, kHole + 0x190, 16);
  mpq::decrypt_block(block, kBlockKey);
  EXPECT_EQ(block, le32({0x2C, 100, 100, 0x80030000}));
  Bytes data = read_at(path, kHole + 0x2C, 100);
  mpq::decrypt_block(data, (kWar3mapJKey + 0x2C) ^ 100);  // the key takes the low 32 bits
  EXPECT_EQ(data, f.data);
  EXPECT_EQ(layout.data_offsets, std::vector<uint64_t>{kHole + 0x2C});
  Bytes hash_table = read_at(path, kHole + 0x90, 256);
  mpq::decrypt_block(hash_table, kHashKey);
  // Behind the two name checks come locale and platform, both 0 in one word, and then block index
  // 0.
  EXPECT_EQ(slice(hash_table, 6 * 16, 16), le32({kWar3mapA, kWar3mapB, 0, 0}));  // home 0x0CCA3BE6 & 15

  // HET/BET only: the BET record's offset field takes 33 bits.
  mpqtest::write_archive_with_hole(path, {f},
                                   {.format_version = 3, .het_bet_tables = true, .classic_tables = false}, kHole,
                                   &layout);
  // Only the BET table is read into memory, so the helper gets it at offset 0 and takes the
  // buffer's size as the stored size.
  const Bytes tables = read_at(path, layout.bet_table_offset, layout.bet_stored_size);
  const Bytes bet = het_bet_payload(tables, 0, tables.size(), kBlockKey);
  ASSERT_EQ(bet.size(), 93u);  // records of 33 + 7 + 7 bits in 6 bytes
  // The fields from 0x0C on: the record's total bits, then where each field starts, then the
  // widths. Offset takes 33 bits, and both sizes, 100, fit in 7, so the fields start at 0, 33 and
  // 40 and the record ends at 47.
  EXPECT_EQ(u32s(bet, 0x0C, 11), (std::vector<uint32_t>{47, 0, 33, 40, 47, 47, 33, 7, 7, 0, 0}));
  // The records start at byte 80, after the 76-byte header and one flag value. The file lies
  // behind the 0xD0-byte header and the hole, so its offset has bit 32 set and would lose it in a
  // 32-bit field.
  EXPECT_EQ(bits_at(bet, 80 * 8, 33), kHole + 0xD0);
  std::filesystem::remove(path);
}

}  // namespace
