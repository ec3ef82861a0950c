// SPDX-License-Identifier: MIT
// The HET and BET tables of formats 3 and 4: the HET slots (junk slots and
// forced slots first, then linear probing) with their bit-packed BET indexes,
// and the BET's bit-packed records and name parts.
#include <algorithm>
#include <bit>

#include "mpq/common/crypto.h"
#include "writer/writer_internal.h"

namespace mpqtest::detail {
namespace {

constexpr uint32_t kHetSignature = 0x1A544548;  // "HET\x1A"
constexpr uint32_t kBetSignature = 0x1A544542;  // "BET\x1A"
constexpr uint32_t kHetHeaderSize = 8 * 4;
constexpr uint32_t kBetHeaderSize = 19 * 4;
constexpr uint32_t kBetUnknown = 0x10;  // the value most archives in the wild carry

// Least significant bit first, byte after byte; a byte's share at a time,
// as tables of millions of records are written this way.
void put_bits(Bytes& bytes, uint64_t position, uint32_t width, uint64_t value) {
  if (width != 0 && (position + width + 7) / 8 > bytes.size())
    throw std::out_of_range("mpq_writer: bits outside the table");
  while (width > 0) {
    const uint32_t shift = static_cast<uint32_t>(position % 8);
    const uint32_t take = std::min(width, 8 - shift);
    const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    uint8_t& byte = bytes[position / 8];
    byte = static_cast<uint8_t>((byte & ~mask) | ((value << shift) & mask));
    value = take < 64 ? value >> take : 0;
    position += take;
    width -= take;
  }
}

size_t bytes_for_bits(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

// h = (hash & (2^N - 1)) | 2^(N-1): never 0 in its top byte, which marks empty slots.
uint64_t het_hash(uint64_t name_hash, uint32_t bits) {
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  return (name_hash & mask) | (uint64_t{1} << (bits - 1));
}

uint32_t het_slot_count(const WriterOptions& options, size_t files) {
  if (options.het_slot_count != 0) return options.het_slot_count;
  return static_cast<uint32_t>(std::max<uint64_t>(uint64_t{files} * 4 / 3, uint64_t{files} + 1));
}

std::vector<uint32_t> place_het(const std::vector<TableRow>& files, const std::vector<uint64_t>& hashes,
                                uint32_t slot_count, std::vector<uint8_t>& slot_bytes, uint32_t bits,
                                const std::vector<HetJunkSlot>& junk) {
  std::vector<uint32_t> slots(files.size(), 0);
  const auto take = [&](size_t file, uint32_t slot) {
    slot_bytes[slot] = static_cast<uint8_t>(hashes[file] >> (bits - 8));
    slots[file] = slot;
  };
  for (const HetJunkSlot& j : junk) {
    if (j.slot >= slot_count || slot_bytes[j.slot] != 0 || j.byte == 0)
      throw std::invalid_argument("mpq_writer: junk HET slot outside the table, taken twice or empty");
    slot_bytes[j.slot] = j.byte;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].het_slot) continue;
    if (*files[i].het_slot >= slot_count || slot_bytes[*files[i].het_slot] != 0)
      throw std::invalid_argument("mpq_writer: forced HET slot outside the table or taken");
    take(i, *files[i].het_slot);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].het_slot) continue;
    const uint64_t start = hashes[i] % slot_count;
    uint32_t step = 0;
    while (step < slot_count && slot_bytes[(start + step) % slot_count] != 0) ++step;
    if (step == slot_count) throw std::invalid_argument("mpq_writer: HET table too small for the files");
    take(i, static_cast<uint32_t>((start + step) % slot_count));
  }
  return slots;
}

// Eight u32 header fields, slot bytes, bit-packed BET indexes (unused bits
// and empty slots all ones, as the games write them).
Bytes het_payload(const std::vector<TableRow>& files, const WriterOptions& options,
                  std::vector<uint32_t>& slots) {
  const uint32_t bits = options.het_hash_bits;
  const uint32_t slot_count = het_slot_count(options, files.size());
  if (slot_count < files.size()) throw std::invalid_argument("mpq_writer: fewer HET slots than files");
  std::vector<uint64_t> hashes;
  for (const TableRow& file : files) hashes.push_back(het_hash(file.het_name_hash, bits));
  std::vector<uint8_t> slot_bytes(slot_count, 0);
  slots = place_het(files, hashes, slot_count, slot_bytes, bits, options.het_junk_slots);

  const uint32_t index_bits = static_cast<uint32_t>(std::bit_width(files.size()));  // all ones is never an index
  const size_t index_bytes = bytes_for_bits(uint64_t{slot_count} * index_bits);
  Bytes indexes(index_bytes, 0xFF);
  for (size_t i = 0; i < files.size(); ++i) put_bits(indexes, uint64_t{slots[i]} * index_bits, index_bits, i);
  for (const HetJunkSlot& j : options.het_junk_slots) {
    if (index_bits < 32 && j.index >> index_bits != 0)
      throw std::invalid_argument("mpq_writer: junk HET slot's index wider than the index bits");
    put_bits(indexes, uint64_t{j.slot} * index_bits, index_bits, j.index);
  }

  Bytes out;
  const uint64_t table_size = uint64_t{kHetHeaderSize} + slot_count + index_bytes;
  for (const uint64_t field : {table_size, uint64_t{files.size()}, uint64_t{slot_count}, uint64_t{bits},
                               uint64_t{index_bits}, uint64_t{0}, uint64_t{index_bits}, uint64_t{index_bytes}})
    append_u32(out, checked_u32(field, "HET field"));
  append(out, slot_bytes);
  append(out, indexes);
  return out;
}

struct BetLayout {
  std::vector<uint32_t> flags;         // distinct block flags, first appearance first
  std::vector<uint32_t> flag_indexes;  // per block
  uint32_t widths[5] = {};             // offset, file size, stored size, flag index, unknown
  uint32_t positions[5] = {};
  uint32_t record_bits = 0;
};

BetLayout bet_layout(const std::vector<BlockEntry>& blocks) {
  BetLayout layout;
  uint64_t widest[3] = {};
  for (const BlockEntry& block : blocks) {
    widest[0] = std::max(widest[0], block.offset);
    widest[1] = std::max<uint64_t>(widest[1], block.file_size);
    widest[2] = std::max<uint64_t>(widest[2], block.stored_size);
    auto found = std::find(layout.flags.begin(), layout.flags.end(), block.flags);
    if (found == layout.flags.end()) found = layout.flags.insert(found, block.flags);
    layout.flag_indexes.push_back(static_cast<uint32_t>(found - layout.flags.begin()));
  }
  for (int f = 0; f < 3; ++f) layout.widths[f] = static_cast<uint32_t>(std::bit_width(widest[f]));
  // The games' archives: no bits for a single flag value, else bit_width(count).
  const size_t flag_count = layout.flags.size();
  layout.widths[3] = flag_count > 1 ? static_cast<uint32_t>(std::bit_width(flag_count)) : 0;
  for (int f = 0; f < 5; ++f) {
    layout.positions[f] = layout.record_bits;
    layout.record_bits += layout.widths[f];
  }
  return layout;
}

// Nineteen u32 header fields, the flag array, bit-packed records, then the
// packed low parts of the name hashes.
Bytes bet_payload(const std::vector<TableRow>& files, const std::vector<BlockEntry>& blocks,
                  const WriterOptions& options) {
  const BetLayout layout = bet_layout(blocks);
  const uint32_t hash_bits = options.het_hash_bits - 8;
  const uint64_t hash_mask = (uint64_t{1} << hash_bits) - 1;  // hash_bits <= 56
  const uint32_t stride = options.bet_name_part_stride != 0 ? options.bet_name_part_stride : hash_bits;
  if (stride < hash_bits || stride > 64)
    throw std::invalid_argument("mpq_writer: BET name part stride narrower than a part or wider than 64 bits");
  const size_t record_bytes = bytes_for_bits(uint64_t{blocks.size()} * layout.record_bits);
  const size_t hash_bytes = bytes_for_bits(uint64_t{blocks.size()} * stride);
  Bytes records(record_bytes, 0);
  Bytes name_parts(hash_bytes, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t values[5] = {blocks[i].offset, blocks[i].file_size, blocks[i].stored_size,
                                layout.flag_indexes[i], 0};
    for (int f = 0; f < 5; ++f)
      put_bits(records, uint64_t{i} * layout.record_bits + layout.positions[f], layout.widths[f], values[f]);
    const uint64_t name_part = het_hash(files[i].het_name_hash, options.het_hash_bits) & hash_mask;
    // The bits between parts are all ones, so a reader that ignores the stride reads junk.
    if (stride > hash_bits) put_bits(name_parts, uint64_t{i} * stride + hash_bits, stride - hash_bits, ~uint64_t{0});
    put_bits(name_parts, uint64_t{i} * stride, hash_bits, name_part);
  }
  const uint64_t table_size =
      uint64_t{kBetHeaderSize} + 4 * uint64_t{layout.flags.size()} + record_bytes + hash_bytes;
  Bytes out;
  for (const uint64_t field :
       {table_size, uint64_t{blocks.size()}, uint64_t{kBetUnknown}, uint64_t{layout.record_bits}})
    append_u32(out, checked_u32(field, "BET field"));
  for (const uint32_t position : layout.positions) append_u32(out, position);
  for (const uint32_t width : layout.widths) append_u32(out, width);
  for (const uint64_t field : {uint64_t{stride}, uint64_t{0}, uint64_t{hash_bits}, uint64_t{hash_bytes},
                               uint64_t{layout.flags.size()}})
    append_u32(out, checked_u32(field, "BET field"));
  for (const uint32_t flags : layout.flags) append_u32(out, flags);
  append(out, records);
  append(out, name_parts);
  return out;
}

}  // namespace

Bytes het_table(const std::vector<TableRow>& files, const WriterOptions& options, std::vector<uint32_t>& slots,
                bool& compressed) {
  return packed_table(kHetSignature, het_payload(files, options, slots), mpq::kHashTableKey, options, compressed);
}

Bytes bet_table(const std::vector<TableRow>& files, const std::vector<BlockEntry>& blocks,
                const WriterOptions& options, bool& compressed) {
  return packed_table(kBetSignature, bet_payload(files, blocks, options), mpq::kBlockTableKey, options, compressed);
}

}  // namespace mpqtest::detail
