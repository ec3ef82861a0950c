// SPDX-License-Identifier: MIT
// HET/BET lookups against the classic tables of real format 4 archives, and
// the table parsers on damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "mpq/common/table_streams.h"
#include "mpq/reader.h"
#include "mpq/tables/het_bet_lookup.h"
#include "mpq/tables/name_hash64.h"
#include "tests/support/read_member.h"
#include "tests/support/shared_data.h"
#include "tests/support/status_names.h"
#include "writer/manifest.h"
#include "writer/mpq_writer.h"

namespace {

const std::string& kFixtures = mpqtest::fixtures_dir();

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
  VANTOREL_NEEDS_FIXTURES();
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
  VANTOREL_NEEDS_FIXTURES();
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open((kFixtures + "/sc2/2.0.3.24764_Antiga_Shipyard.SC2Replay").c_str(), archive),
            mpq::Status::ok);
  std::unique_ptr<mpq::TableStream> stream;
  mpq::FailureReason reason;
  ASSERT_EQ(mpq::open_het_stream(archive->source(), archive->header(), stream, reason), mpq::Status::ok);
  mpq::TableWindow window;
  ASSERT_EQ(window.attach(*stream), mpq::Status::ok);
  mpq::HetHeader het;
  ASSERT_EQ(mpq::read_het_header(window, het, reason), mpq::Status::ok);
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
      : source(payload), stream(source, 0, payload.size(), std::nullopt) {
    EXPECT_EQ(window.attach(stream), mpq::Status::ok);
  }
  mpq::MemorySource source;
  mpq::PlainTableStream stream;
  mpq::TableWindow window;
};

struct HetCase {
  const char* what;
  std::vector<uint8_t> payload;
  mpq::Status want;
  mpq::Check check;  // the check that refused it
};

constexpr mpq::Check kWindowCheck = mpq::Check::table_view_outside_window;

TEST(HetBet, HetParserChecksEveryCountAgainstThePayload) {
  const HetCase cases[] = {
      {"well formed", het_payload({53, 11, 14, 64, 4, 0, 4, 7}, 14 + 7), mpq::Status::ok, mpq::Check::none},
      {"slot bytes cut short", het_payload({53, 11, 14, 64, 4, 0, 4, 7}, 10), mpq::Status::corrupt,
       mpq::Check::het_slots_past_payload},
      {"index array cut short", het_payload({53, 11, 14, 64, 4, 0, 4, 7}, 14 + 6), mpq::Status::corrupt,
       mpq::Check::het_indexes_past_payload},
      {"index array too small for the slots", het_payload({53, 11, 14, 64, 4, 0, 4, 6}, 14 + 6), mpq::Status::corrupt,
       mpq::Check::het_index_stride},
      {"no slots", het_payload({53, 11, 0, 64, 4, 0, 4, 0}, 0), mpq::Status::corrupt, mpq::Check::het_without_slots},
      {"hash bits above 64", het_payload({53, 11, 14, 65, 4, 0, 4, 7}, 21), mpq::Status::corrupt,
       mpq::Check::het_name_hash_width},
      {"hash bits below 8", het_payload({53, 11, 14, 7, 4, 0, 4, 7}, 21), mpq::Status::corrupt,
       mpq::Check::het_name_hash_width},
      {"index wider than 32 bits", het_payload({53, 11, 14, 64, 40, 0, 33, 70}, 14 + 70), mpq::Status::corrupt,
       mpq::Check::het_index_over_32_bits},
      {"index wider than its stride", het_payload({53, 11, 14, 64, 4, 0, 5, 7}, 21), mpq::Status::corrupt,
       mpq::Check::het_index_stride},
      {"huge slot count", het_payload({53, 11, 0xFFFFFFFF, 64, 4, 0, 4, 7}, 21), mpq::Status::corrupt,
       mpq::Check::het_index_stride},
      {"stride overflowing the bit count", het_payload({53, 11, 0x40000000, 64, 0x40000000, 0, 4, 7}, 21),
       mpq::Status::corrupt, mpq::Check::het_index_stride},
      {"header cut short", het_payload({53, 11, 14}, 0), mpq::Status::corrupt, kWindowCheck},
  };
  for (const HetCase& c : cases) {
    PayloadStream payload(c.payload);
    mpq::HetHeader het;
    mpq::FailureReason reason;
    EXPECT_EQ(mpq::read_het_header(payload.window, het, reason), c.want) << c.what;
    EXPECT_EQ(reason.check, c.check) << c.what;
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
      {"well formed", bet(2, 96, 32, 1, 4 + 24 + 14), mpq::Status::ok, mpq::Check::none},
      {"records cut short", bet(2, 96, 32, 1, 4 + 20), mpq::Status::corrupt, mpq::Check::bet_records_past_payload},
      {"field past the record", bet(2, 90, 32, 1, 4 + 24 + 14), mpq::Status::corrupt,
       mpq::Check::bet_field_width},
      {"offset wider than 64 bits", bet(2, 200, 65, 1, 4 + 50 + 14), mpq::Status::corrupt,
       mpq::Check::bet_field_width},
      {"flag count past the payload", bet(2, 96, 32, 0x40000000, 4 + 24 + 14), mpq::Status::corrupt,
       mpq::Check::bet_flags_past_payload},
      {"entry count overflowing the records", bet(0x40000000, 0x40000000, 32, 1, 64), mpq::Status::corrupt,
       mpq::Check::bet_name_part_stride},
      {"header cut short", het_payload({0, 2, 0x10, 96}, 0), mpq::Status::corrupt, kWindowCheck},
  };
  for (const HetCase& c : cases) {
    PayloadStream payload(c.payload);
    mpq::BetHeader table;
    mpq::FailureReason reason;
    EXPECT_EQ(mpq::read_bet_header(payload.window, table, reason), c.want) << c.what;
    EXPECT_EQ(reason.check, c.check) << c.what;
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

// The lookup's work on generated tables, one row per kind of hostile or
// unusual table: the outcome, and the passes and bytes the table streams
// yielded, counted, never timed.
namespace {

using mpqtest::Bytes;

void put_bits(Bytes& out, uint64_t at, uint32_t count, uint64_t value) {
  for (uint32_t i = 0; i < count; ++i) {
    if ((value >> i) & 1) out[(at + i) / 8] |= static_cast<uint8_t>(1u << ((at + i) % 8));
  }
}

void put_fields(Bytes& out, std::initializer_list<uint32_t> fields) {
  for (const uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
}

// A HET payload of 64-bit name hashes: slot bytes (0 = empty) and one index per slot.
Bytes het_table(const std::vector<uint8_t>& slots, const std::vector<uint32_t>& indexes, uint32_t index_bits) {
  const uint32_t slot_count = static_cast<uint32_t>(slots.size());
  const uint32_t index_bytes = static_cast<uint32_t>((uint64_t{slot_count} * index_bits + 7) / 8);
  const uint32_t occupied = static_cast<uint32_t>(std::count_if(slots.begin(), slots.end(), [](uint8_t b) { return b; }));
  Bytes out;
  put_fields(out, {32 + slot_count + index_bytes, occupied, slot_count, 64, index_bits, 0, index_bits, index_bytes});
  out.insert(out.end(), slots.begin(), slots.end());
  const uint64_t at = out.size() * 8;
  out.resize(out.size() + index_bytes, 0);
  for (uint32_t s = 0; s < slot_count; ++s) put_bits(out, at + uint64_t{s} * index_bits, index_bits, indexes[s]);
  return out;
}

struct BetEntry {
  uint64_t fields[4] = {};  // offset, file size, stored size, flag index
  uint64_t name_part = 0;
};

// Where each field lies in a record (offset, file size, stored size, flag
// index, unknown) and how wide it is; name parts of 56 bits.
struct BetShape {
  uint32_t record_bits;
  uint32_t positions[5];
  uint32_t widths[5];
};
constexpr BetShape kPlainShape = {96, {0, 32, 64, 96, 96}, {32, 16, 16, 0, 0}};  // flag index 0 always

Bytes bet_table(const BetShape& shape, const std::vector<BetEntry>& entries, const std::vector<uint32_t>& flags) {
  constexpr uint32_t kNameBits = 56;
  const uint64_t count = entries.size();
  const uint64_t record_bytes = (count * shape.record_bits + 7) / 8;
  const uint32_t name_bytes = static_cast<uint32_t>((count * kNameBits + 7) / 8);
  Bytes out;
  put_fields(out, {0, static_cast<uint32_t>(count), 0x10, shape.record_bits});
  for (const uint32_t p : shape.positions) put_fields(out, {p});
  for (const uint32_t w : shape.widths) put_fields(out, {w});
  put_fields(out, {kNameBits, 0, kNameBits, name_bytes, static_cast<uint32_t>(flags.size())});
  for (const uint32_t f : flags) put_fields(out, {f});
  const uint64_t records_at = out.size() * 8;
  out.resize(out.size() + record_bytes + name_bytes, 0);
  const uint64_t names_at = records_at + record_bytes * 8;
  for (uint64_t i = 0; i < count; ++i) {
    for (int f = 0; f < 4; ++f) {
      put_bits(out, records_at + i * shape.record_bits + shape.positions[f], shape.widths[f], entries[i].fields[f]);
    }
    put_bits(out, names_at + i * kNameBits, kNameBits, entries[i].name_part);
  }
  return out;
}

struct NameBits {
  uint8_t slot_byte;
  uint64_t bet_part;
  uint64_t home(uint64_t slot_count) const { return hash % slot_count; }
  uint64_t hash;
};

NameBits name_bits(std::string_view name) {
  const uint64_t hash = mpq::het_name_hash(name) | (uint64_t{1} << 63);
  return {static_cast<uint8_t>(hash >> 56), hash & ((uint64_t{1} << 56) - 1), hash};
}

// A table stream that counts itself among the live ones, so a test sees how
// many were open at once.
class CountedStream final : public mpq::TableStream {
 public:
  CountedStream(std::unique_ptr<mpq::TableStream> inner, int& live, int& most_live)
      : inner_(std::move(inner)), live_(live) {
    most_live = std::max(most_live, ++live_);
  }
  ~CountedStream() override { --live_; }
  uint64_t size() const override { return inner_->size(); }
  mpq::Status rewind() override { return inner_->rewind(); }
  mpq::Status next(std::span<uint8_t> out) override {
    const mpq::Status status = inner_->next(out);
    if (status == mpq::Status::ok) yielded_ += out.size();
    return status == mpq::Status::ok ? status : mpq::passed_on(failure_, status, inner_->last_failure());
  }

 private:
  std::unique_ptr<mpq::TableStream> inner_;
  int& live_;
};

// One table's payload as the reader would find it: stored as it is, or
// packed with the given methods.
struct StoredTable {
  StoredTable(const Bytes& payload, uint8_t methods)
      : size(payload.size()), packed(methods != 0),
        source(packed ? mpqtest::pack_payload(payload, methods) : payload) {}
  uint64_t size;
  bool packed;
  mpq::MemorySource source;

  mpq::TableOpener opener(int& live, int& most_live) const {
    return [this, &live, &most_live](std::unique_ptr<mpq::TableStream>& stream, mpq::FailureReason& reason) {
      std::unique_ptr<mpq::TableStream> inner;
      if (packed) {
        const mpq::Status status =
            mpq::PackedTableStream::open(source, 0, source.size(), std::nullopt, size, inner, reason);
        if (status != mpq::Status::ok) return status;
      } else {
        inner.reset(new mpq::PlainTableStream(source, 0, size, std::nullopt));
      }
      stream.reset(new CountedStream(std::move(inner), live, most_live));
      return mpq::Status::ok;
    };
  }
};

struct WorkCase {
  const char* what;
  Bytes het;
  uint8_t het_methods;
  Bytes bet;
  uint8_t bet_methods;
  const char* name;
  mpq::Status want;
  uint32_t want_index;      // when found
  uint64_t want_offset;     // when found
  uint32_t most_bet_passes;  // the header's included
  uint32_t most_het_passes;  // the header's included
  double most_table_passes;  // bytes yielded, in whole tables (HET and BET together)
};

constexpr uint64_t kArchiveLength = 1u << 20;
constexpr uint32_t kExists = 0x80000000;

// Class: fields read back inside records wider than the window. The
// stored size lies first and the offset last, and the reader wants the
// offset first: read in its own order, each field would restart the stream.
WorkCase wide_records() {
  constexpr uint32_t kCandidates = 64;
  constexpr uint32_t kRecordBits = 8 * 70 * 1024;  // wider than the 64 KiB window
  const BetShape shape = {kRecordBits, {kRecordBits - 64, kRecordBits - 128, 0, 32, 64}, {64, 32, 32, 8, 0}};
  const NameBits n = name_bits("wide.bin");
  std::vector<uint8_t> slots(4 * kCandidates, 0);
  std::vector<uint32_t> indexes(slots.size(), 0);
  std::vector<BetEntry> entries(kCandidates);
  for (uint32_t k = 0; k < kCandidates; ++k) {
    const uint64_t slot = (n.home(slots.size()) + k) % slots.size();
    slots[slot] = n.slot_byte;
    indexes[slot] = kCandidates - 1 - k;  // the walk meets the entries backwards
    entries[k] = {{4096 + k, 10, 10, 0}, n.bet_part ^ 1};
  }
  entries[3].name_part = n.bet_part;  // met last
  return {"records wider than the window, fields out of order", het_table(slots, indexes, 8), 0,
          bet_table(shape, entries, {kExists}), mpqtest::kMethodZlib, "wide.bin", mpq::Status::ok, 3, 4096 + 3,
          3, 2, 1.2};
}

// Class: batches of repeated and impossible candidates. Four BET batches'
// worth of matching slots: one of distinct indexes, two of the same
// indexes again, one of indexes past the BET's end; none matches. The
// distinct ones take one BET pass (two when the walk wraps among them),
// the rest none.
WorkCase repeated_candidates() {
  constexpr uint32_t kBatch = 32768;  // BET entries weighed per pass
  constexpr uint32_t kEntries = 5 * kBatch;  // more than the walk passes: no early end
  const NameBits n = name_bits("repeated.bin");
  std::vector<uint8_t> slots(4 * kBatch + 1, 0);
  std::vector<uint32_t> indexes(slots.size(), 0);
  for (uint32_t k = 0; k < 4 * kBatch; ++k) {
    const uint64_t slot = (n.home(slots.size()) + k) % slots.size();
    slots[slot] = n.slot_byte;
    indexes[slot] = k < 3 * kBatch ? k % kBatch : kEntries + k % 1000;
  }
  std::vector<BetEntry> entries(kEntries, BetEntry{{64, 1, 1, 0}, n.bet_part ^ 1});
  return {"four batches of candidates, one of them distinct", het_table(slots, indexes, 17), mpqtest::kMethodZlib,
          bet_table(kPlainShape, entries, {kExists}), mpqtest::kMethodZlib, "repeated.bin", mpq::Status::not_found,
          0, 0, 3, 7, 7.5};
}

// Class: every slot holds the name's slot byte, but the BET has one
// entry: the walk ends past the first occupied slot (one pass, to that
// slot's index), not at the table's end after a candidate per slot.
WorkCase every_slot_matches() {
  const NameBits n = name_bits("everywhere.bin");
  std::vector<uint8_t> slots(1u << 22, n.slot_byte);
  std::vector<uint32_t> indexes(slots.size(), 0);
  std::vector<BetEntry> entries(1, BetEntry{{64, 1, 1, 0}, n.bet_part ^ 1});
  return {"every slot of 2^22 matches, one BET entry", het_table(slots, indexes, 1), mpqtest::kMethodZlib,
          bet_table(kPlainShape, entries, {kExists}), 0, "everywhere.bin", mpq::Status::not_found, 0, 0, 2, 2,
          1.01};
}

// Class: more distinct candidates in one span of slots than one batch
// holds, the file the last of them: the HET stream walks the span again
// for the rest (one more pass), the BET takes a pass per 32768 of them.
WorkCase many_distinct_candidates() {
  constexpr uint32_t kCandidates = 300000;
  std::vector<uint8_t> slots(kCandidates + 1, 0);
  std::vector<uint32_t> indexes(slots.size(), 0);
  // A name whose home is slot 0, so the walk meets every candidate before the table's end.
  static const std::string name = [&] {
    for (int i = 0;; ++i) {
      const std::string candidate = "last" + std::to_string(i) + ".bin";
      if (name_bits(candidate).home(kCandidates + 1) == 0) return candidate;
    }
  }();
  const NameBits n = name_bits(name);
  const uint64_t home = n.home(slots.size());
  uint32_t last_index = 0;
  for (uint32_t k = 0; k < kCandidates; ++k) {
    const uint64_t slot = (home + k) % slots.size();
    slots[slot] = n.slot_byte;
    indexes[slot] = last_index = kCandidates - 1 - k;
  }
  std::vector<BetEntry> entries(kCandidates, BetEntry{{64, 1, 1, 0}, n.bet_part ^ 1});
  entries[last_index] = {{5000, 1, 1, 0}, n.bet_part};
  return {"300000 distinct candidates, the file the last", het_table(slots, indexes, 19), mpqtest::kMethodZlib,
          bet_table(kPlainShape, entries, {kExists}), mpqtest::kMethodZlib, name.c_str(), mpq::Status::ok,
          last_index, 5000, 12, 3, 14};
}

// Class: a BET of many entries, but indexes of 2 bits: once the four
// indexes the HET can name have been weighed, the walk ends (one HET pass)
// instead of going through 2^22 matching slots in batches.
WorkCase every_index_weighed() {
  const NameBits n = name_bits("narrow.bin");
  std::vector<uint8_t> slots(1u << 22, n.slot_byte);
  std::vector<uint32_t> indexes(slots.size(), 0);
  for (size_t s = 0; s < slots.size(); ++s) indexes[s] = static_cast<uint32_t>(s % 4);
  std::vector<BetEntry> entries(1u << 20, BetEntry{{64, 1, 1, 0}, n.bet_part ^ 1});
  return {"every slot of 2^22 matches, 2-bit indexes", het_table(slots, indexes, 2), mpqtest::kMethodZlib,
          bet_table(kPlainShape, entries, {kExists}), mpqtest::kMethodZlib, "narrow.bin", mpq::Status::not_found, 0,
          0, 2, 2, 1.01};
}

// Class: more matching slots than index_bits can name, all naming entry
// 0 (no file), in a BET declaring 2^32 - 1 entries of no width. Past 256
// occupied slots the walk ends, inside its first span: one HET pass, not
// one per 2^25 slots over the whole table.
WorkCase more_slots_than_indexes_can_name() {
  const NameBits n = name_bits("crowded.bin");
  std::vector<uint8_t> slots((1u << 25) + 1000, n.slot_byte);
  std::vector<uint32_t> indexes(slots.size(), 0);
  Bytes bet;
  put_fields(bet, {0, 0xFFFFFFFF, 0x10, 0});                  // size, entries, unknown, record bits
  put_fields(bet, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});  // positions, widths, name parts, one flag
  put_fields(bet, {0});  // the one flag: no file
  return {"2^25 + 1000 matching slots, 8-bit indexes, 2^32 - 1 empty entries", het_table(slots, indexes, 8), 0,
          bet, 0, "crowded.bin", mpq::Status::not_found, 0, 0, 3, 2, 1.0};
}

// Class: a HET of 2^20 slots for two files, packed far tighter than zlib
// can pack it.
WorkCase sparse_table(uint8_t methods, const char* what) {
  const NameBits n = name_bits("sparse.bin");
  std::vector<uint8_t> slots(1u << 20, 0);
  std::vector<uint32_t> indexes(slots.size(), 0);
  slots[n.home(slots.size())] = n.slot_byte;
  indexes[n.home(slots.size())] = 1;
  slots[(n.home(slots.size()) + 99) % slots.size()] = 0x80;
  std::vector<BetEntry> entries = {{{64, 1, 1, 0}, 5}, {{777, 100, 50, 0}, n.bet_part}};
  return {what, het_table(slots, indexes, 1), methods, bet_table(kPlainShape, entries, {kExists}), methods,
          "sparse.bin", mpq::Status::ok, 1, 777, 3, 2, 2.2};
}

// Class: decoys. The name has several entries; the walk meets the unusable
// ones first and must go on to the last.
WorkCase decoys() {
  const NameBits n = name_bits("decoyed.bin");
  std::vector<uint8_t> slots(64, 0);
  std::vector<uint32_t> indexes(slots.size(), 0);
  const BetShape shape = {104, {0, 32, 64, 96, 104}, {32, 32, 32, 8, 0}};
  const std::vector<BetEntry> entries = {
      {{kArchiveLength - 10, 100, 100, 0}, n.bet_part},  // data past the file's end
      {{100, 100, 100, 7}, n.bet_part},                  // flag index past the flags
      {{100, 100, 100, 1}, n.bet_part},                  // no file there (flags 0)
      {{200, 100, 100, 2}, n.bet_part},                  // a deletion marker
      {{300, 100, 100, 0}, n.bet_part},                  // the file
  };
  for (uint32_t k = 0; k < entries.size(); ++k) {
    const uint64_t slot = (n.home(slots.size()) + k) % slots.size();
    slots[slot] = n.slot_byte;
    indexes[slot] = k;
  }
  return {"four decoys before the file", het_table(slots, indexes, 8), 0,
          bet_table(shape, entries, {kExists, 0, kExists | 0x02000000}), 0, "decoyed.bin", mpq::Status::ok, 4, 300,
          3, 2, 5};
}

// Class: a flag index equal to the flag count. The word past the flag array
// (the first record's offset) reads as an existing file's flags, so a check
// that let the count itself through would find the file.
WorkCase flag_index_at_the_count() {
  const NameBits n = name_bits("counted.bin");
  std::vector<uint8_t> slots(16, 0);
  std::vector<uint32_t> indexes(slots.size(), 0);
  const std::vector<BetEntry> entries = {
      {{kExists, 100, 100, 0}, 5},        // another name; its offset is the word past the flags
      {{300, 100, 100, 1}, n.bet_part},  // the name, its flag index one past the one flag
  };
  const uint64_t home = n.home(slots.size());
  slots[home] = n.slot_byte;
  indexes[home] = 1;
  const BetShape shape = {104, {0, 32, 64, 96, 104}, {32, 32, 32, 8, 0}};
  return {"flag index equal to the flag count", het_table(slots, indexes, 8), 0,
          bet_table(shape, entries, {kExists}), 0, "counted.bin", mpq::Status::not_found, 0, 0, 3, 2, 3};
}

TEST(HetBet, LookupWorkFollowsWhatTheTablesHold) {
  const WorkCase cases[] = {
      wide_records(),
      repeated_candidates(),
      every_slot_matches(),
      every_index_weighed(),
      more_slots_than_indexes_can_name(),
      many_distinct_candidates(),
      sparse_table(mpqtest::kMethodBzip2, "2^20 slots for two files, bzip2"),
      sparse_table(mpqtest::kMethodLzma, "2^20 slots for two files, LZMA"),
      sparse_table(mpqtest::kMethodZlib, "2^20 slots for two files, zlib"),
      decoys(),
      flag_index_at_the_count(),
  };
  mpq::ArchiveHeader archive;
  archive.length = kArchiveLength;
  for (const WorkCase& c : cases) {
    const StoredTable het(c.het, c.het_methods);
    const StoredTable bet(c.bet, c.bet_methods);
    int live = 0;
    int most_live = 0;
    const mpq::HetBetTables tables{het.opener(live, most_live), bet.opener(live, most_live)};
    uint32_t index = 0;
    mpq::BlockEntry block;
    mpq::LookupWork work;
    mpq::FailureReason reason;
    EXPECT_EQ(mpq::find_in_het_bet(tables, archive, c.name, index, block, reason, &work), c.want) << c.what;
    if (c.want == mpq::Status::ok) {
      EXPECT_EQ(index, c.want_index) << c.what;
      EXPECT_EQ(block.offset, c.want_offset) << c.what;
    } else if (c.want == mpq::Status::not_found) {
      EXPECT_EQ(reason.check, mpq::Check::no_usable_het_bet_entry) << c.what;
    }
    EXPECT_EQ(most_live, 1) << c.what << ": one table stream (one codec's state) at a time";
    EXPECT_EQ(live, 0) << c.what;
    EXPECT_LE(work.bet_passes, c.most_bet_passes) << c.what;
    EXPECT_LE(work.het_passes, c.most_het_passes) << c.what;
    const double tables_yielded = double(work.het_bytes + work.bet_bytes) / double(c.het.size() + c.bet.size());
    EXPECT_LE(tables_yielded, c.most_table_passes) << c.what;
    std::printf("  %-56s HET %u passes %10llu bytes, BET %u passes %10llu bytes\n", c.what, work.het_passes,
                static_cast<unsigned long long>(work.het_bytes), work.bet_passes,
                static_cast<unsigned long long>(work.bet_bytes));
  }
}

}  // namespace

// Classes 1 and 2 of hostile tables: the passes a lookup makes must not
// follow the candidates, their repeats or the declared sizes. Counted
// through LookupWork, never timed.
namespace {

// What any lookup may cost, whatever the tables hold: the HET decoded at
// most once; the BET at most twice over, plus its first pass's header, the
// flags it holds (64 KiB at most) and two windows of read-ahead.
constexpr uint64_t kBetFrontShare = 76 + 64 * 1024 + 2 * 64 * 1024;

void expect_fixed_passes(const mpq::LookupWork& work, uint64_t het_size, uint64_t bet_size, const char* what) {
  EXPECT_LE(work.het_passes, 1u) << what;
  EXPECT_LE(work.bet_passes, 3u) << what;
  EXPECT_LE(work.het_bytes, het_size) << what;
  EXPECT_LE(work.bet_bytes, 2 * bet_size + kBetFrontShare) << what;
}

// A BET of `entries` entries whose records have no bits, with one flag (a
// file) and name parts of `name_bits` bits, every one 0.
Bytes empty_bet(uint32_t entries, uint32_t name_bits) {
  const uint32_t name_bytes = static_cast<uint32_t>((uint64_t{entries} * name_bits + 7) / 8);
  Bytes out;
  put_fields(out, {0, entries, 0x10, 0});
  put_fields(out, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // positions, widths
  put_fields(out, {name_bits, 0, name_bits, name_bytes, 1, kExists});
  out.resize(out.size() + name_bytes, 0);
  return out;
}

// A name whose low 8 hash bits are not 0, so a name part of 0 is never its own.
std::string name_with_a_part(const char* stem) {
  for (int i = 0;; ++i) {
    const std::string name = stem + std::to_string(i) + ".bin";
    if ((name_bits(name).bet_part & 0xFF) != 0) return name;
  }
}

// `count` slots of the name's byte and one empty slot just before its home,
// so that the walk takes them all, wrapping; at(k) is the walk's k-th slot.
struct CrowdedSlots {
  CrowdedSlots(const NameBits& n, uint32_t count)
      : slots(count + 1, n.slot_byte), home(static_cast<uint32_t>(n.home(count + 1))) {
    slots[at(count)] = 0;
  }
  uint32_t at(uint32_t k) const { return static_cast<uint32_t>((uint64_t{home} + k) % slots.size()); }
  std::vector<uint8_t> slots;
  uint32_t home;
};

struct FixedCase {
  std::string what;
  Bytes het;
  uint8_t het_methods;
  Bytes bet;
  uint8_t bet_methods;
  std::string name;
  mpq::Status want;
  mpq::Check check;        // the reason, when it fails
  uint32_t want_index = 0;  // when found
};

// Class 1: every matching slot names a distinct BET entry, far more than
// one old batch of the BET took (32768); the file is the last of them.
FixedCase distinct_candidates(uint32_t count, bool file_last) {
  const std::string name = name_with_a_part("distinct");
  const NameBits n = name_bits(name);
  const CrowdedSlots crowded(n, count);
  std::vector<uint32_t> indexes(crowded.slots.size(), 0);
  for (uint32_t k = 0; k < count; ++k) indexes[crowded.at(k)] = count - 1 - k;
  std::vector<BetEntry> entries(count, BetEntry{{64, 1, 1, 0}, n.bet_part ^ 1});
  if (file_last) entries[0] = {{5000, 1, 1, 0}, n.bet_part};
  const uint32_t bits = static_cast<uint32_t>(std::bit_width(count));
  return {std::to_string(count) + " distinct candidates" + (file_last ? ", the file the last" : ""),
          het_table(crowded.slots, indexes, bits), mpqtest::kMethodLzma, bet_table(kPlainShape, entries, {kExists}),
          mpqtest::kMethodZlib, name, file_last ? mpq::Status::ok : mpq::Status::not_found,
          file_last ? mpq::Check::none : mpq::Check::no_usable_het_bet_entry, 0};
}

// Class 2: 2^24 nameable indexes (past any map of seen ones), and 2^20
// matching slots in four runs, each run naming one index near the BET's
// end: four distinct candidates however many slots name them.
FixedCase repeats_without_a_seen_map() {
  constexpr uint32_t kEntries = 1u << 24;
  constexpr uint32_t kSlots = 1u << 20;
  const std::string name = name_with_a_part("repeat");
  const CrowdedSlots crowded(name_bits(name), kSlots);
  std::vector<uint32_t> indexes(crowded.slots.size(), 0);
  for (uint32_t k = 0; k < kSlots; ++k) indexes[crowded.at(k)] = kEntries - 1 - (k >> 18);
  return {"2^20 slots in four runs of one index each, 2^24 entries", het_table(crowded.slots, indexes, 24),
          mpqtest::kMethodZlib, empty_bet(kEntries, 8), mpqtest::kMethodZlib, name, mpq::Status::not_found,
          mpq::Check::no_usable_het_bet_entry};
}

// Past the bound on distinct candidates: refused after the HET's one pass,
// before the BET is read for any of them.
FixedCase too_many_candidates() {
  constexpr uint32_t kCount = 400000;
  const std::string name = name_with_a_part("crowd");
  const CrowdedSlots crowded(name_bits(name), kCount);
  std::vector<uint32_t> indexes(crowded.slots.size(), 0);
  for (uint32_t k = 0; k < kCount; ++k) indexes[crowded.at(k)] = k;
  return {"400000 distinct candidates", het_table(crowded.slots, indexes, 19), mpqtest::kMethodZlib,
          empty_bet(kCount, 8), 0, name, mpq::Status::corrupt,
          mpq::Check::het_walk_too_many_entries};
}

// Past the bound on the walk: 2^26 + 1 occupied slots from home, wrapping,
// to the empty slot before it; no index bits.
FixedCase too_long_a_walk() {
  constexpr uint32_t kOccupied = (1u << 26) + 1;
  const std::string name = name_with_a_part("long");
  CrowdedSlots crowded(name_bits(name), kOccupied);
  const uint8_t other = static_cast<uint8_t>(crowded.slots[crowded.home] ^ 1);  // junk: no candidate at all
  for (uint8_t& b : crowded.slots) b = b != 0 ? other : 0;
  Bytes het;
  put_fields(het, {0, kOccupied, kOccupied + 1, 64, 0, 0, 0, 0});
  het.insert(het.end(), crowded.slots.begin(), crowded.slots.end());
  return {"a walk of 2^26 + 1 occupied slots, wrapping", het, mpqtest::kMethodZlib, empty_bet(1, 8), 0, name,
          mpq::Status::corrupt, mpq::Check::het_walk_too_long};
}

TEST(HetBet, PassesStayFixedWhateverTheCandidates) {
  const FixedCase cases[] = {
      distinct_candidates(100000, false),
      distinct_candidates(100000, true),
      repeats_without_a_seen_map(),
      too_many_candidates(),
      too_long_a_walk(),
  };
  mpq::ArchiveHeader archive;
  archive.length = kArchiveLength;
  for (const FixedCase& c : cases) {
    const char* what = c.what.c_str();
    const StoredTable het(c.het, c.het_methods);
    const StoredTable bet(c.bet, c.bet_methods);
    int live = 0;
    int most_live = 0;
    const mpq::HetBetTables tables{het.opener(live, most_live), bet.opener(live, most_live)};
    uint32_t index = 0;
    mpq::BlockEntry block;
    mpq::LookupWork work;
    mpq::FailureReason reason;
    EXPECT_EQ(mpq::find_in_het_bet(tables, archive, c.name, index, block, reason, &work), c.want) << what;
    if (c.want == mpq::Status::ok) {
      EXPECT_EQ(index, c.want_index) << what;
    } else {
      EXPECT_EQ(reason.check, c.check) << what;
    }
    if (c.want == mpq::Status::corrupt) {
      EXPECT_EQ(work.bet_passes, 1u) << what << ": only the BET's header";
    }
    EXPECT_EQ(most_live, 1) << what;
    expect_fixed_passes(work, c.het.size(), c.bet.size(), what);
    std::printf("  %-56s HET %u passes %10llu bytes, BET %u passes %10llu bytes\n", what, work.het_passes,
                static_cast<unsigned long long>(work.het_bytes), work.bet_passes,
                static_cast<unsigned long long>(work.bet_bytes));
  }
}

}  // namespace

// Class 3: the walk the format defines, from the name's home slot to an
// empty slot, wrapping, passing over junk: occupied slots with other bytes,
// with the name's byte but another entry's name part, or naming no entry.
// Archives of two files, so a walk that stopped after as many occupied
// slots as the BET has entries would never reach the file.
namespace {

enum class Junk { other_bytes, other_entry, no_entry };

struct JunkCase {
  const char* what;
  uint32_t junk;       // junk slots from the home slot on
  Junk kind;
  uint32_t file_at;    // the file's slot, counted from home (mod the slot count)
  bool home_at_end;    // the home is the last slot: the walk wraps at once
  uint8_t methods;     // the tables packed with these, or stored plain
  mpq::Status want;
};

TEST(HetBet, WalkPassesOverJunkToAnEmptySlot) {
  constexpr uint32_t kSlots = 256;  // so that the HET packs shorter
  const JunkCase cases[] = {
      {"three junk slots of other bytes, then the file", 3, Junk::other_bytes, 3, false, 0, mpq::Status::ok},
      {"three junk slots naming the other file's entry", 3, Junk::other_entry, 3, false, 0, mpq::Status::ok},
      {"three junk slots naming no entry", 3, Junk::no_entry, 3, false, 0, mpq::Status::ok},
      {"junk wrapping past the table's end", 3, Junk::other_bytes, 3, true, 0, mpq::Status::ok},
      {"three junk slots, LZMA-packed tables", 3, Junk::other_bytes, 3, false, mpqtest::kMethodLzma,
       mpq::Status::ok},
      {"eleven junk slots, zlib-packed tables", 11, Junk::other_entry, 11, false, mpqtest::kMethodZlib,
       mpq::Status::ok},
      {"the file past an empty slot after the junk", 3, Junk::other_bytes, 4, false, 0, mpq::Status::not_found},
  };
  for (const JunkCase& c : cases) {
    // A name whose home is the table's last slot, or any other.
    std::string name;
    for (int i = 0; name.empty(); ++i) {
      const std::string candidate = "real" + std::to_string(i) + ".txt";
      if ((name_bits(candidate).home(kSlots) == kSlots - 1) == c.home_at_end) name = candidate;
    }
    const NameBits n = name_bits(name);
    const uint32_t home = static_cast<uint32_t>(n.home(kSlots));
    mpqtest::WriterFile real{.name = name, .data = mpqtest::pattern_bytes(900, 3)};
    real.het_slot = (home + c.file_at) % kSlots;
    // The other file at its own home, clear of the junk, the file and the slot after them.
    mpqtest::WriterFile other{.data = mpqtest::pattern_bytes(500, 4)};
    for (int i = 0; other.name.empty(); ++i) {
      const std::string candidate = "other" + std::to_string(i) + ".txt";
      const uint32_t from_home = static_cast<uint32_t>((name_bits(candidate).home(kSlots) + kSlots - home) % kSlots);
      if (from_home > c.file_at + 1) other.name = candidate;
    }
    other.het_slot = static_cast<uint32_t>(name_bits(other.name).home(kSlots));
    mpqtest::WriterOptions options{.format_version = 3, .het_bet_tables = true, .classic_tables = false};
    options.het_slot_count = kSlots;
    options.het_bet_methods = c.methods;
    for (uint32_t k = 0; k < c.junk; ++k) {
      mpqtest::HetJunkSlot junk{.slot = (home + k) % kSlots, .byte = n.slot_byte, .index = 1};  // the other file's
      if (c.kind == Junk::other_bytes) junk.byte = static_cast<uint8_t>(n.slot_byte ^ (1 + k));
      if (c.kind == Junk::no_entry) junk.index = 3;  // 2-bit indexes, 2 entries
      options.het_junk_slots.push_back(junk);
    }
    mpqtest::WrittenLayout layout;
    const mpqtest::Bytes image = mpqtest::write_archive({real, other}, options, &layout);
    EXPECT_EQ(layout.het_compressed, c.methods != 0) << c.what;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    mpqtest::Bytes out;
    mpq::FailureReason reason;
    EXPECT_EQ(mpqtest::read_member(archive, name, 0, 4096, out, &reason), c.want) << c.what;
    if (c.want == mpq::Status::ok) {
      EXPECT_EQ(out, real.data) << c.what;
    }
    EXPECT_EQ(mpqtest::read_member(archive, other.name, 0, 4096, out), mpq::Status::ok) << c.what;
    EXPECT_EQ(out, other.data) << c.what;
  }
}

}  // namespace
