#include "mpq/het_bet.h"

#include <algorithm>

#include "mpq/checked.h"
#include "mpq/crypto.h"
#include "mpq/field_reader.h"
#include "mpq/name_hash64.h"
#include "mpq/sector_decoder.h"

namespace mpq {
namespace {

constexpr uint32_t kHetSignature = 0x1A544548;  // "HET\x1A"
constexpr uint32_t kBetSignature = 0x1A544542;  // "BET\x1A"
constexpr size_t kEnvelopeSize = 12;
// A compressed payload may claim any size; more than this is never a table
// that a real archive needs, and it keeps a small archive from costing much.
constexpr uint64_t kLargestPayload = 256u << 20;
constexpr uint64_t kLargestExpansion = 1100;  // beyond the best ratio of the codecs in use

enum BetField { kOffset = 0, kFileSize = 1, kStoredSize = 2, kFlagIndex = 3 };

uint64_t low_bits(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// Reads `bits` bits (at most 64), least significant first, at bit `at`.
// The caller has checked that they lie inside bytes.
uint64_t read_bits(std::span<const uint8_t> bytes, uint64_t at, uint32_t bits) {
  uint64_t value = 0;
  for (uint32_t done = 0; done < bits;) {
    const uint64_t byte = (at + done) / 8;
    const uint32_t shift = static_cast<uint32_t>((at + done) % 8);
    const uint32_t take = std::min(8 - shift, bits - done);
    const uint64_t piece = (bytes[byte] >> shift) & ((1u << take) - 1);
    value |= piece << done;
    done += take;
  }
  return value;
}

// True when `count` fields of `bits` bits at a `stride` fit in `bytes` bytes.
bool packed_fits(uint64_t count, uint64_t stride, uint64_t bits, uint64_t bytes) {
  if (bits > stride && count != 0) return false;
  uint64_t total = 0;
  return checked_mul(count, stride, total) && total <= bytes * 8;
}

bool take_bytes(FieldReader& r, std::span<const uint8_t> payload, uint64_t count, std::vector<uint8_t>& out) {
  const size_t at = r.position();
  if (count > payload.size() - at) return false;
  out.assign(payload.begin() + static_cast<ptrdiff_t>(at), payload.begin() + static_cast<ptrdiff_t>(at + count));
  r.skip(static_cast<size_t>(count));
  return r.ok();
}

Status load_table(const ArchiveSource& source, const ArchiveHeader& header, uint64_t offset,
                  uint64_t stored_size, uint32_t signature, uint32_t key, std::vector<uint8_t>& payload) {
  uint8_t envelope[kEnvelopeSize];
  if (offset == 0 || !fits_within(offset, kEnvelopeSize, header.length)) return Status::corrupt;
  Status status = source.read_at(header.position + offset, envelope);
  if (status != Status::ok) return status;
  FieldReader r(envelope);
  const uint32_t found = r.u32();
  const uint32_t version = r.u32();
  const uint32_t payload_size = r.u32();
  if (!r.ok() || found != signature || version != 1) return Status::corrupt;

  // Format 4 gives the stored size, envelope included; earlier ones do not.
  uint64_t stored_payload = payload_size;
  if (stored_size != 0) {
    if (stored_size < kEnvelopeSize) return Status::corrupt;
    stored_payload = std::min<uint64_t>(stored_size - kEnvelopeSize, payload_size);
  }
  if (!fits_within(offset + kEnvelopeSize, stored_payload, header.length)) return Status::corrupt;
  if (payload_size > kLargestPayload || payload_size > stored_payload * kLargestExpansion + 4096) {
    return Status::corrupt;
  }
  std::vector<uint8_t> stored(static_cast<size_t>(stored_payload));
  status = source.read_at(header.position + offset + kEnvelopeSize, stored);
  if (status != Status::ok) return status;
  decrypt_block(stored, key);
  if (stored.size() == payload_size) {
    payload = std::move(stored);
    return Status::ok;
  }
  payload.resize(payload_size);
  SectorDecoder decoder;
  return decoder.decode(stored, payload);
}

}  // namespace

Status parse_het_payload(std::span<const uint8_t> payload, HetTable& het) {
  FieldReader r(payload);
  r.skip(4);  // table size
  het.entry_count = r.u32();
  het.slot_count = r.u32();
  het.name_hash_bits = r.u32();
  het.index_stride = r.u32();
  r.skip(4);  // extra bits
  het.index_bits = r.u32();
  const uint32_t index_bytes = r.u32();
  if (!r.ok()) return Status::corrupt;
  if (het.slot_count == 0 || het.name_hash_bits < 8 || het.name_hash_bits > 64) return Status::corrupt;
  if (het.index_bits > 32 || !packed_fits(het.slot_count, het.index_stride, het.index_bits, index_bytes)) {
    return Status::corrupt;
  }
  if (!take_bytes(r, payload, het.slot_count, het.slot_bytes)) return Status::corrupt;
  if (!take_bytes(r, payload, index_bytes, het.indexes)) return Status::corrupt;
  return Status::ok;
}

Status parse_bet_payload(std::span<const uint8_t> payload, BetTable& bet) {
  FieldReader r(payload);
  r.skip(4);  // table size
  bet.entry_count = r.u32();
  r.skip(4);  // unknown
  bet.record_bits = r.u32();
  for (uint32_t& p : bet.positions) p = r.u32();
  for (uint32_t& w : bet.widths) w = r.u32();
  bet.name_part_stride = r.u32();
  r.skip(4);  // extra bits
  bet.name_part_bits = r.u32();
  const uint32_t name_part_bytes = r.u32();
  const uint32_t flag_count = r.u32();
  if (!r.ok()) return Status::corrupt;
  for (int f = 0; f < 5; ++f) {
    if (bet.widths[f] > 64 || uint64_t{bet.positions[f]} + bet.widths[f] > bet.record_bits) return Status::corrupt;
  }
  if (bet.widths[kFileSize] > 32 || bet.widths[kStoredSize] > 32 || bet.widths[kFlagIndex] > 32) {
    return Status::corrupt;
  }
  if (bet.name_part_bits > 64 ||
      !packed_fits(bet.entry_count, bet.name_part_stride, bet.name_part_bits, name_part_bytes)) {
    return Status::corrupt;
  }
  if (flag_count > (payload.size() - r.position()) / 4) return Status::corrupt;
  bet.flags.resize(flag_count);
  for (uint32_t& flag : bet.flags) flag = r.u32();
  uint64_t record_total_bits = 0;
  if (!checked_mul(bet.entry_count, bet.record_bits, record_total_bits)) return Status::corrupt;
  if (!take_bytes(r, payload, (record_total_bits + 7) / 8, bet.records)) return Status::corrupt;
  if (!take_bytes(r, payload, name_part_bytes, bet.name_parts)) return Status::corrupt;
  return Status::ok;
}

Status load_het_table(const ArchiveSource& source, const ArchiveHeader& header, HetTable& het) {
  std::vector<uint8_t> payload;
  const Status status = load_table(source, header, header.het_table_offset, header.het_table_stored_size,
                                   kHetSignature, kHashTableKey, payload);
  return status == Status::ok ? parse_het_payload(payload, het) : status;
}

Status load_bet_table(const ArchiveSource& source, const ArchiveHeader& header, BetTable& bet) {
  std::vector<uint8_t> payload;
  const Status status = load_table(source, header, header.bet_table_offset, header.bet_table_stored_size,
                                   kBetSignature, kBlockTableKey, payload);
  return status == Status::ok ? parse_bet_payload(payload, bet) : status;
}

Status find_in_het_bet(const HetTable& het, const BetTable& bet, std::string_view name,
                       uint32_t& block_index, BlockEntry& block) {
  const uint32_t bits = het.name_hash_bits;
  const uint64_t hash = (het_name_hash(name) & low_bits(bits)) | (uint64_t{1} << (bits - 1));
  const uint8_t slot_byte = static_cast<uint8_t>(hash >> (bits - 8));
  const uint64_t name_part = hash & low_bits(bits - 8);
  const uint64_t start = hash % het.slot_count;
  for (uint64_t step = 0; step < het.slot_count; ++step) {
    const uint64_t slot = (start + step) % het.slot_count;
    if (het.slot_bytes[slot] == 0) break;
    if (het.slot_bytes[slot] != slot_byte) continue;
    const uint64_t index = read_bits(het.indexes, slot * het.index_stride, het.index_bits);
    if (index >= bet.entry_count) continue;
    const uint64_t stored_part = read_bits(bet.name_parts, index * bet.name_part_stride, bet.name_part_bits);
    if (stored_part != (name_part & low_bits(bet.name_part_bits))) continue;

    const uint64_t record = index * bet.record_bits;
    auto field = [&](int f) { return read_bits(bet.records, record + bet.positions[f], bet.widths[f]); };
    const uint64_t flag_index = field(kFlagIndex);
    if (flag_index >= bet.flags.size()) continue;
    block_index = static_cast<uint32_t>(index);
    block.offset = field(kOffset);
    block.file_size = static_cast<uint32_t>(field(kFileSize));
    block.stored_size = static_cast<uint32_t>(field(kStoredSize));
    block.flags = bet.flags[static_cast<size_t>(flag_index)];
    return Status::ok;
  }
  return Status::not_found;
}

}  // namespace mpq
