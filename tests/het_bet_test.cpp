// HET/BET lookups against the classic tables of real format 4 archives, and
// the table parsers on damaged payloads.
#include <gtest/gtest.h>

#include <sstream>

#include "mpq/archive.h"
#include "mpq/file_reader.h"
#include "mpq/het_bet.h"
#include "mpq/name_hash64.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/manifest.h"
#include "writer/mpq_writer.h"

namespace {

const std::string kFixtures = VANTOREL_FIXTURES;

std::vector<std::string> listed_names(const std::shared_ptr<const mpq::Archive>& archive) {
  mpq::FileEntry entry;
  std::vector<std::string> names;
  if (archive->find_file("(listfile)", 0, entry) != mpq::Status::ok) return names;
  std::unique_ptr<mpq::FileReader> reader;
  if (mpq::FileReader::open(archive, entry, reader) != mpq::Status::ok) return names;
  std::vector<uint8_t> text(reader->size());
  size_t delivered = 0;
  if (reader->read(text, delivered) != mpq::Status::ok || delivered != text.size()) return names;
  std::string name;
  for (const uint8_t c : text) {
    if (c == '\r' || c == '\n' || c == ';') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name.push_back(static_cast<char>(c));
    }
  }
  if (!name.empty()) names.push_back(name);
  return names;
}

TEST(HetBet, EveryListedNameFindsTheSameBlockAsTheClassicTables) {
  const char* archives[] = {
      "sc2/2.0.3.24764_Antiga_Shipyard.SC2Replay",
      "sc2/3.14.0.54518_1.SC2Replay",
      "sc2/5.0.0.80949_T_Ocrucius_VS_Z_Rairden.SC2Replay",
      "sc2/SC2BA_COMMON.SC2Map",
      "sc2/heroes_protocol32524.StormReplay",
  };
  for (const char* name : archives) {
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpq::Archive::open((kFixtures + "/" + name).c_str(), archive), mpq::Status::ok) << name;
    EXPECT_EQ(archive->header().format, 4u) << name;
    const std::vector<std::string> names = listed_names(archive);
    ASSERT_FALSE(names.empty()) << name;
    for (const std::string& member : names) {
      mpq::FileEntry classic;
      mpq::FileEntry het_bet;
      ASSERT_EQ(archive->find_by_hash_table(member, 0, classic), mpq::Status::ok) << name << " " << member;
      ASSERT_EQ(archive->find_by_het_bet(member, het_bet), mpq::Status::ok) << name << " " << member;
      EXPECT_EQ(het_bet.block_index, classic.block_index) << member;
      EXPECT_EQ(het_bet.block.offset, classic.block.offset) << member;
      EXPECT_EQ(het_bet.block.file_size, classic.block.file_size) << member;
      EXPECT_EQ(het_bet.block.stored_size, classic.block.stored_size) << member;
      EXPECT_EQ(het_bet.block.flags, classic.block.flags) << member;
    }
    mpq::FileEntry absent;
    EXPECT_EQ(archive->find_by_het_bet("no such file.txt", absent), mpq::Status::not_found) << name;
  }
}

TEST(HetBet, ReadsThePublishedHeaderOfARealTable) {
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open((kFixtures + "/sc2/2.0.3.24764_Antiga_Shipyard.SC2Replay").c_str(), archive),
            mpq::Status::ok);
  std::unique_ptr<mpq::TableStream> stream;
  ASSERT_EQ(mpq::open_het_stream(archive->source(), archive->header(), stream), mpq::Status::ok);
  mpq::TableWindow window;
  window.attach(*stream);
  mpq::HetHeader het;
  ASSERT_EQ(mpq::read_het_header(window, het), mpq::Status::ok);
  EXPECT_EQ(het.entry_count, 11u);
  EXPECT_EQ(het.slot_count, 14u);
  EXPECT_EQ(het.name_hash_bits, 64u);
  EXPECT_EQ(het.index_stride, 4u);
  EXPECT_EQ(het.index_bits, 4u);
  EXPECT_EQ(het.index_bytes, 7u);
}

std::vector<uint8_t> het_payload(std::initializer_list<uint32_t> fields, size_t tail_bytes) {
  std::vector<uint8_t> payload;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
  payload.resize(payload.size() + tail_bytes, 0x11);
  return payload;
}

// A payload as a table stream: plain bytes from memory.
struct PayloadStream {
  explicit PayloadStream(const std::vector<uint8_t>& payload)
      : source(payload), stream(source, 0, payload.size(), false, 0) {
    window.attach(stream);
  }
  mpq::MemorySource source;
  mpq::PlainTableStream stream;
  mpq::TableWindow window;
};

struct HetCase {
  const char* what;
  std::vector<uint8_t> payload;
  mpq::Status want;
};

TEST(HetBet, HetParserChecksEveryCountAgainstThePayload) {
  const HetCase cases[] = {
      {"well formed", het_payload({53, 11, 14, 64, 4, 0, 4, 7}, 14 + 7), mpq::Status::ok},
      {"slot bytes cut short", het_payload({53, 11, 14, 64, 4, 0, 4, 7}, 10), mpq::Status::corrupt},
      {"index array cut short", het_payload({53, 11, 14, 64, 4, 0, 4, 7}, 14 + 6), mpq::Status::corrupt},
      {"index array too small for the slots", het_payload({53, 11, 14, 64, 4, 0, 4, 6}, 14 + 6), mpq::Status::corrupt},
      {"no slots", het_payload({53, 11, 0, 64, 4, 0, 4, 0}, 0), mpq::Status::corrupt},
      {"hash bits above 64", het_payload({53, 11, 14, 65, 4, 0, 4, 7}, 21), mpq::Status::corrupt},
      {"hash bits below 8", het_payload({53, 11, 14, 7, 4, 0, 4, 7}, 21), mpq::Status::corrupt},
      {"index wider than its stride", het_payload({53, 11, 14, 64, 4, 0, 5, 7}, 21), mpq::Status::corrupt},
      {"huge slot count", het_payload({53, 11, 0xFFFFFFFF, 64, 4, 0, 4, 7}, 21), mpq::Status::corrupt},
      {"stride overflowing the bit count", het_payload({53, 11, 0x40000000, 64, 0x40000000, 0, 4, 7}, 21),
       mpq::Status::corrupt},
      {"header cut short", het_payload({53, 11, 14}, 0), mpq::Status::corrupt},
  };
  for (const HetCase& c : cases) {
    PayloadStream payload(c.payload);
    mpq::HetHeader het;
    EXPECT_EQ(mpq::read_het_header(payload.window, het), c.want) << c.what;
  }
}

TEST(HetBet, BetParserChecksFieldsAgainstTheRecord) {
  // 19 fields: size, entries, unknown, record bits, 5 positions, 5 widths,
  // name stride, extra, bits, name bytes, flag count.
  const auto bet = [](uint32_t entries, uint32_t record_bits, uint32_t offset_width, uint32_t flags,
                      size_t tail) {
    return het_payload({0, entries, 0x10, record_bits, 0, 32, 64, 96, 96, offset_width, 32, 32, 0, 0, 56, 0, 56,
                        entries * 7, flags},
                       tail);
  };
  const HetCase cases[] = {
      {"well formed", bet(2, 96, 32, 1, 4 + 24 + 14), mpq::Status::ok},
      {"records cut short", bet(2, 96, 32, 1, 4 + 20), mpq::Status::corrupt},
      {"field past the record", bet(2, 90, 32, 1, 4 + 24 + 14), mpq::Status::corrupt},
      {"offset wider than 64 bits", bet(2, 200, 65, 1, 4 + 50 + 14), mpq::Status::corrupt},
      {"flag count past the payload", bet(2, 96, 32, 0x40000000, 4 + 24 + 14), mpq::Status::corrupt},
      {"entry count overflowing the records", bet(0x40000000, 0x40000000, 32, 1, 64), mpq::Status::corrupt},
  };
  for (const HetCase& c : cases) {
    PayloadStream payload(c.payload);
    mpq::BetHeader table;
    EXPECT_EQ(mpq::read_bet_header(payload.window, table), c.want) << c.what;
  }
}

}  // namespace

namespace {

enum class Fillers { every_other_slot, home_to_target, home_to_target_but_one };

struct WalkCase {
  const char* what;
  uint32_t from_home;  // the target's slot, counted from its home slot (mod the slot count)
  Fillers fillers;     // which slots other files take
  const char* lookup;
  mpq::Status want;
};

// The HET walk from a name's home slot to its end, wrapping to slot 0 only
// in a table with no empty slot on the way, one round at most.
TEST(HetBet, WalkWrapsOnlyPastAFullTableEnd) {
  constexpr uint32_t kSlots = 64;
  const WalkCase cases[] = {
      {"at home", 0, Fillers::home_to_target, "target.bin", mpq::Status::ok},
      {"a few slots on", 5, Fillers::home_to_target, "target.bin", mpq::Status::ok},
      {"just before home, the walk wrapping", kSlots - 1, Fillers::home_to_target, "target.bin", mpq::Status::ok},
      {"just before home, an empty slot on the way", kSlots - 1, Fillers::home_to_target_but_one, "target.bin",
       mpq::Status::not_found},
      // The name's home is slot 57 of 64: the empty slot lies before the table's end.
      {"a few slots on, an empty slot on the way", 5, Fillers::home_to_target_but_one, "target.bin",
       mpq::Status::not_found},
      {"absent from a full table", 3, Fillers::every_other_slot, "absent.bin", mpq::Status::not_found},
  };
  for (const WalkCase& c : cases) {
    const uint64_t hash = mpq::het_name_hash("target.bin") | (uint64_t{1} << 63);
    const uint32_t home = static_cast<uint32_t>(hash % kSlots);
    mpqtest::WriterFile target{.name = "target.bin", .data = mpqtest::pattern_bytes(700, 9), .encrypted = true};
    target.het_slot = (home + c.from_home) % kSlots;
    std::vector<mpqtest::WriterFile> files = {target};
    const uint32_t filled = c.fillers == Fillers::every_other_slot ? kSlots : c.from_home;
    for (uint32_t k = 0; k < filled; ++k) {
      if (k == c.from_home || (c.fillers == Fillers::home_to_target_but_one && k == c.from_home / 2)) continue;
      mpqtest::WriterFile filler{.name = "filler" + std::to_string(k), .data = mpqtest::Bytes(3, 'f')};
      filler.het_slot = (home + k) % kSlots;
      files.push_back(filler);
    }
    mpqtest::WriterOptions options{.format_version = 3, .het_bet_tables = true, .classic_tables = false};
    options.het_slot_count = kSlots;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive(files, options), archive), mpq::Status::ok) << c.what;
    mpqtest::Bytes out;
    EXPECT_EQ(mpqtest::read_member(archive, c.lookup, 0, 4096, out), c.want) << c.what;
    if (c.want == mpq::Status::ok) {
      EXPECT_EQ(out, target.data) << c.what;
    }
  }
}

}  // namespace
