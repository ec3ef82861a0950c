// SPDX-License-Identifier: MIT
// The classic tables: the hash table (linear probing, forced and deleted
// slots, junk entries), the block table, both encrypted, and the plain
// hi-block table of the offsets' bits 32 to 47.
#include <algorithm>
#include <bit>

#include "mpq/common/crypto.h"
#include "writer/encrypt.h"
#include "writer/writer_internal.h"

namespace mpqtest::detail {
namespace {

// Builds the hash table as entries in memory, then turns it and the block list into table bytes.
// Deleted slots are placed first, then files with forced slots, then the other files by probing,
// and last, if asked, junk in what is still empty; a slot counts as free while its block index
// holds the empty value. One generator with a fixed seed serves all stages, so equal input gives
// equal bytes. A file's position in the list becomes its block index, so the block list must keep
// the same order.
constexpr uint32_t kEmptyBlockIndex = 0xFFFFFFFF;
constexpr uint32_t kDeletedBlockIndex = 0xFFFFFFFE;

struct HashEntry {
  uint32_t name_a = kMaxU32;
  uint32_t name_b = kMaxU32;
  uint16_t locale = 0xFFFF;
  uint16_t platform = 0xFFFF;
  uint32_t block_index = kEmptyBlockIndex;  // all 0xFF bytes: empty
};

// The mask and the remainder agree for powers of two: hash 0x1234 with 16 slots gives slot 4. The
// count must not be zero; place_files turns away an empty table before it gets here.
uint32_t home_slot(uint32_t hash, uint32_t count) {
  return std::has_single_bit(count) ? (hash & (count - 1)) : hash % count;
}

// Wraps at the end: with 8 slots, a start of 6 and slots 6 and 7 taken, the result is 0. Deleted
// slots count as taken. Each slot is looked at once, so a full table ends in the exception.
uint32_t first_free_slot(const std::vector<HashEntry>& table, uint32_t start) {
  const size_t count = table.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t slot = (start + step) % count;
    if (table[slot].block_index == kEmptyBlockIndex) return static_cast<uint32_t>(slot);
  }
  throw std::invalid_argument("mpq_writer: hash table too small for the files");
}

bool matches_a_file(const std::vector<TableRow>& files, uint32_t name_a, uint32_t name_b) {
  return std::any_of(files.begin(), files.end(), [&](const TableRow& file) {
    return file.name_a == name_a && file.name_b == name_b;
  });
}

// Checks that belong to no file, so junk never stands in for a real name.
HashEntry junk_entry(const std::vector<TableRow>& files, Xorshift& rng, uint32_t block_index) {
  HashEntry entry;
  do {
    entry.name_a = rng.next();
    entry.name_b = rng.next();
  } while (matches_a_file(files, entry.name_a, entry.name_b));
  entry.locale = 0;
  entry.platform = 0;
  entry.block_index = block_index;
  return entry;
}

HashEntry file_entry(const TableRow& file, uint32_t block_index) {
  HashEntry entry;
  entry.name_a = file.name_a;
  entry.name_b = file.name_b;
  entry.locale = file.locale;
  entry.platform = 0;
  entry.block_index = block_index;
  return entry;
}

void place_deleted(std::vector<HashEntry>& table, const std::vector<TableRow>& files,
                   const WriterOptions& options, Xorshift& rng) {
  for (const uint32_t slot : options.deleted_slots) {
    if (slot >= table.size()) throw std::invalid_argument("mpq_writer: deleted slot outside the hash table");
    // A slot listed twice is just overwritten with new junk. Nothing checks whether the slot is
    // taken, which is fine only while no file has been placed.
    table[slot] = junk_entry(files, rng, kDeletedBlockIndex);
  }
}

// Forced slots go first so that probing for the other files walks around them.
void place_files(std::vector<HashEntry>& table, const std::vector<TableRow>& files,
                 std::vector<uint32_t>& slots) {
  slots.assign(files.size(), 0);
  if (table.empty() && !files.empty()) throw std::invalid_argument("mpq_writer: files but no hash table");
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].hash_slot) continue;
    const uint32_t slot = *files[i].hash_slot;
    // This also refuses a slot already marked deleted and a second file forced to the same slot.
    if (slot >= table.size() || table[slot].block_index != kEmptyBlockIndex)
      throw std::invalid_argument("mpq_writer: forced hash slot outside the table or taken");
    table[slot] = file_entry(files[i], static_cast<uint32_t>(i));
    slots[i] = slot;
  }
  // List order decides collisions: if two files have home slot 3 and slot 4 is forced, the earlier
  // file gets 3 and the later one 5.
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].hash_slot) continue;
    const uint32_t slot = first_free_slot(table, home_slot(files[i].table_index, static_cast<uint32_t>(table.size())));
    table[slot] = file_entry(files[i], static_cast<uint32_t>(i));
    slots[i] = slot;
  }
}

void fill_empty(std::vector<HashEntry>& table, const std::vector<TableRow>& files, Xorshift& rng) {
  for (HashEntry& entry : table) {
    if (entry.block_index != kEmptyBlockIndex) continue;
    // Junk points at real blocks, so only the name checks tell it from a file's entry. Without
    // files the index is 0, which avoids a remainder by zero.
    const uint32_t block = files.empty() ? 0 : rng.next() % static_cast<uint32_t>(files.size());
    entry = junk_entry(files, rng, block);
  }
}

}  // namespace

Bytes hash_table_bytes(const std::vector<TableRow>& files, const WriterOptions& options,
                       std::vector<uint32_t>& slots) {
  std::vector<HashEntry> table(options.hash_table_entries);
  Xorshift rng(kJunkSeed);
  // The order matters: place_deleted would overwrite files placed before it, and fill_empty leaves
  // no free slot for probing.
  place_deleted(table, files, options, rng);
  place_files(table, files, slots);
  if (options.fill_empty_slots) fill_empty(table, files, rng);

  Bytes out;
  out.reserve(table.size() * kEntrySize);
  for (const HashEntry& entry : table) {
    append_u32(out, entry.name_a);
    append_u32(out, entry.name_b);
    append_u16(out, entry.locale);
    append_u16(out, entry.platform);
    append_u32(out, entry.block_index);
  }
  encrypt_block(out, mpq::kHashTableKey);  // one walk over the whole table
  return out;
}

Bytes block_table_bytes(const std::vector<BlockEntry>& blocks) {
  Bytes out;
  out.reserve(blocks.size() * kEntrySize);
  for (const BlockEntry& block : blocks) {
    // An offset of 0x123456789 is split: 0x23456789 goes here and 1 goes into the hi-block table.
    append_u32(out, low32(block.offset));
    append_u32(out, block.stored_size);
    append_u32(out, block.file_size);
    append_u32(out, block.flags);
  }
  encrypt_block(out, mpq::kBlockTableKey);
  return out;
}

Bytes hi_block_table_bytes(const std::vector<BlockEntry>& blocks) {
  Bytes out;
  for (const BlockEntry& block : blocks) append_u16(out, bits32_to_47(block.offset));
  return out;  // not encrypted
}

// Offset 0xFFFFFFFF still fits the block table alone; 0x100000000 is the first that does not.
bool needs_hi_block(const std::vector<BlockEntry>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const BlockEntry& b) { return b.offset > kMaxU32; });
}

}  // namespace mpqtest::detail
