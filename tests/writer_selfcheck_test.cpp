// Checks the test archive writer's bytes against the format's published
// values only (keys, name hashes, the encrypted empty entry as literals,
// offsets worked out by hand), so that reader tests can trust its archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "mpq/byte_order.h"
#include "mpq/crypto.h"
#include "tests/support/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;
using mpqtest::WrittenLayout;

constexpr uint32_t kHashKey = 0xC3AF3770;    // published: "(hash table)", kind 3
constexpr uint32_t kBlockKey = 0xEC83B3A3;   // published: "(block table)", kind 3
constexpr uint32_t kWar3mapJKey = 0x54556402;  // published: "war3map.j", kind 3

struct Entry {
  uint32_t name_a;
  uint32_t name_b;
  uint16_t locale;
  uint16_t platform;
  uint32_t block_index;
  bool operator==(const Entry&) const = default;
};

struct Block {
  uint32_t offset;
  uint32_t stored_size;
  uint32_t file_size;
  uint32_t flags;
  bool operator==(const Block&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << std::hex << "{" << e.name_a << " " << e.name_b << " " << e.locale << " " << e.platform << " "
             << e.block_index << "}" << std::dec;
}

std::ostream& operator<<(std::ostream& out, const Block& b) {
  return out << std::hex << "{" << b.offset << " " << b.stored_size << " " << b.file_size << " " << b.flags << "}"
             << std::dec;
}

constexpr Entry kEmpty{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF};
constexpr uint32_t kDeleted = 0xFFFFFFFE;

// Published checks A / B of the names used below.
constexpr uint32_t kUnitsA = 0x0EC8CB19, kUnitsB = 0x16B0AAFF;        // arr\units.dat
constexpr uint32_t kScenarioA = 0xB701656E, kScenarioB = 0xFCFB1EED;  // staredit\scenario.chk
constexpr uint32_t kListfileA = 0xFD657910, kListfileB = 0x4E9B98A7;  // (listfile)
constexpr uint32_t kWar3mapA = 0xC99707E7, kWar3mapB = 0x95B8144E;    // war3map.j

uint32_t u32_at(const Bytes& image, uint64_t offset) { return mpq::load_u32le(image.data() + offset); }
uint16_t u16_at(const Bytes& image, uint64_t offset) { return mpq::load_u16le(image.data() + offset); }

Bytes decrypted(const Bytes& image, uint64_t offset, size_t size, uint32_t key) {
  Bytes piece(image.begin() + static_cast<std::ptrdiff_t>(offset),
              image.begin() + static_cast<std::ptrdiff_t>(offset + size));
  mpq::decrypt_block(piece, key);
  return piece;
}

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

bool contains_mpq(const Bytes& bytes, size_t begin, size_t end) {
  for (size_t i = begin; i + 3 <= end; ++i)
    if (bytes[i] == 'M' && bytes[i + 1] == 'P' && bytes[i + 2] == 'Q') return true;
  return false;
}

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
    EXPECT_FALSE(contains_mpq(image, 0, c.prefix));
    if (c.user_data) {
      EXPECT_EQ(u32_at(image, c.prefix), 0x1B51504Du);  // "MPQ\x1B"
      EXPECT_EQ(u32_at(image, c.prefix + 8), 512u);     // header, relative to the block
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
  EXPECT_EQ(block_entry(image, layout, 0), (Block{0x20, 5000, 5000, 0x80010000}));
  EXPECT_EQ(layout.hash_slots, std::vector<uint32_t>{13});
  EXPECT_EQ(layout.block_indexes, std::vector<uint32_t>{0});
}

TEST(WriterSelfcheck, ProbingWalksPastTakenSlots) {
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
    std::vector<Entry> want(c.count, kEmpty);
    for (uint32_t i = 0; i < c.files.size(); ++i) {
      const Placed& p = c.files[i];
      want[p.slot] = {p.name_a, p.name_b, p.locale, 0, i};
      EXPECT_EQ(layout.hash_slots.at(i), p.slot) << i;
    }
    std::vector<Entry> got = hash_table(image, layout, c.count);
    for (const uint32_t slot : c.deleted) {
      EXPECT_EQ(got[slot].block_index, kDeleted);
      want[slot] = got[slot];  // its checks are junk
    }
    EXPECT_EQ(got, want);
  }
}

TEST(WriterSelfcheck, FileDataAsStored) {
  struct Case {
    const char* what;
    size_t size;
    bool encrypted, key_adjusted, single_unit;
    uint32_t padding, extra_flags, prefix;
    uint32_t flags;  // expected
    uint32_t key;    // expected, when encrypted
  };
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
    const uint32_t stored = static_cast<uint32_t>(c.size) + c.padding;
    EXPECT_EQ(block_entry(image, layout, 0), (Block{0x20, stored, static_cast<uint32_t>(c.size), c.flags}));
    ASSERT_EQ(layout.data_offsets, std::vector<uint64_t>{c.prefix + 0x20u});
    EXPECT_EQ(u32_at(image, c.prefix + 0x10), 0x20 + stored);  // the hash table follows the padding
    Bytes data(image.begin() + c.prefix + 0x20, image.begin() + c.prefix + 0x20 + c.size);
    const bool encrypted = c.flags & 0x00010000;
    const size_t piece = c.single_unit ? c.size : 512;
    for (size_t at = 0, i = 0; encrypted && at < c.size; at += piece, ++i)
      mpq::decrypt_block(std::span(data).subspan(at, std::min(piece, c.size - at)), c.key + static_cast<uint32_t>(i));
    EXPECT_EQ(data, f.data);
    if (encrypted) {
      EXPECT_NE(Bytes(image.begin() + c.prefix + 0x20, image.begin() + c.prefix + 0x28),
                Bytes(f.data.begin(), f.data.begin() + 8));
    }
  }
}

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
        EXPECT_LT(e.block_index, 2u);  // junk points at a real block
      }
      EXPECT_FALSE(e.name_a == kUnitsA && e.name_b == kUnitsB);
      EXPECT_FALSE(e.name_a == kWar3mapA && e.name_b == kWar3mapB);
    }
  }
}

TEST(WriterSelfcheck, DamageAndFileHelpers) {
  Bytes image(8, 0);
  mpqtest::put_u32(image, 1, 0x11223344);
  mpqtest::put_u16(image, 6, 0xA1B2);
  EXPECT_EQ(image, (Bytes{0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0xB2, 0xA1}));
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

}  // namespace
