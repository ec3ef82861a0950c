// SPDX-License-Identifier: MIT
#include "mpq/tables/het_bet_tables.h"

#include <algorithm>
#include <cassert>
#include <span>

#include "base/checked.h"
#include "mpq/common/crypto.h"
#include "mpq/common/field_reader.h"
#include "mpq/common/table_streams.h"

namespace mpq {
namespace {

constexpr uint32_t kHetSignature = 0x1A544548;  // "HET\x1A"
constexpr uint32_t kBetSignature = 0x1A544542;  // "BET\x1A"
constexpr size_t kHetHeaderSize = 32;  // eight u32
constexpr size_t kBetHeaderSize = 76;  // nineteen u32
// A compressed payload may claim any size; more than this is never a table
// that a real archive needs, and it keeps a small archive from costing much.
constexpr uint64_t kLargestPayload = 256u << 20;

// True when `count` fields of `bits` bits at a `stride` fit in `bytes` bytes.
bool packed_fits(uint64_t count, uint64_t stride, uint64_t bits, uint64_t bytes) {
  if (bits > stride && count != 0) return false;
  uint64_t total = 0;
  return base::checked_mul(count, stride, total) && total <= bytes * 8;
}

Status open_table_stream(const ArchiveSource& source, const ArchiveHeader& header, uint64_t offset,
                         uint64_t stored_size, uint32_t signature, uint32_t key,
                         std::unique_ptr<TableStream>& stream, FailureReason& reason) {
  uint8_t envelope[kHetBetEnvelopeSize];
  if (offset == 0 || !base::fits_within(offset, kHetBetEnvelopeSize, header.length)) {
    return failed(reason, Status::corrupt, Check::envelope_outside_archive);
  }
  const Status status = source.read_at(header.position + offset, envelope);
  if (status != Status::ok) return failed(reason, status, Check::envelope_unreadable);
  FieldReader r(envelope);
  const uint32_t found = r.u32();
  const uint32_t version = r.u32();
  const uint32_t payload_size = r.u32();
  assert(r.ok());  // the envelope is read whole
  if (found != signature) return failed(reason, Status::corrupt, Check::envelope_without_signature);
  if (version != 1) return failed(reason, Status::corrupt, Check::envelope_version_not_1);

  // Format 4 gives the stored size, envelope included; earlier ones do not.
  uint64_t stored_payload = payload_size;
  if (stored_size != 0) {
    if (stored_size < kHetBetEnvelopeSize) return failed(reason, Status::corrupt, Check::table_stored_shorter_than_envelope);
    stored_payload = std::min<uint64_t>(stored_size - kHetBetEnvelopeSize, payload_size);
  }
  if (!base::fits_within(offset + kHetBetEnvelopeSize, stored_payload, header.length)) {
    return failed(reason, Status::corrupt, Check::table_payload_outside_archive);
  }
  // No ratio cap: bzip2 and LZMA pack a sparse table far tighter than zlib
  // can, and a lookup decodes only what its walk reads, a few passes at most.
  if (payload_size > kLargestPayload) return failed(reason, Status::corrupt, Check::table_payload_over_256_mib);
  const uint64_t position = header.position + offset + kHetBetEnvelopeSize;
  if (stored_payload == payload_size) {
    stream.reset(new PlainTableStream(source, position, payload_size, key));
    return Status::ok;
  }
  return PackedTableStream::open(source, position, stored_payload, key, payload_size, stream, reason);
}

}  // namespace

// The HET payload, after its 12-byte envelope (every offset below is from
// the payload's start; the fields little-endian, bit fields least
// significant bit first):
//
//   0   +--------------------------------+
//       | table size          (ignored)  |  eight u32: kHetHeaderSize = 32
//   4   | entry count                    |
//   8   | slot count        S  (>= 1)    |
//   12  | name hash bits    N  (8 .. 64) |
//   16  | index stride      (bits)       |
//   20  | index extra bits  (ignored)    |
//   24  | index bits        B  (<= 32)   |
//   28  | index bytes       I            |
//   32  +--------------------------------+
//       | S slot bytes: a name's top 8   |  slots_at; 0 = empty, ends a walk
//       | hash bits                      |
//   32+S+--------------------------------+
//       | S indexes, bit-packed: slot s  |  indexes_at; S * stride <= I * 8,
//       | at bit s * stride, B bits      |  B <= stride
//   +I  +--------------------------------+
//
// Every part must lie inside the payload; what follows the indexes is not read.
Status read_het_header(TableWindow& window, HetHeader& het, FailureReason& reason) {
  std::span<const uint8_t> bytes;
  const Status status = window.view(0, kHetHeaderSize, bytes);
  if (status != Status::ok) return passed_on(reason, status, window.last_failure());
  FieldReader r(bytes);
  r.skip(4);  // table size
  het.entry_count = r.u32();
  het.slot_count = r.u32();
  het.name_hash_bits = r.u32();
  het.index_stride = r.u32();
  r.skip(4);  // extra bits
  het.index_bits = r.u32();
  het.index_bytes = r.u32();
  assert(r.ok());  // the view holds the whole header
  if (het.slot_count == 0) return failed(reason, Status::corrupt, Check::het_without_slots);
  if (het.name_hash_bits < 8 || het.name_hash_bits > 64) {
    return failed(reason, Status::corrupt, Check::het_name_hash_width);
  }
  if (het.index_bits > 32) return failed(reason, Status::corrupt, Check::het_index_over_32_bits);
  if (!packed_fits(het.slot_count, het.index_stride, het.index_bits, het.index_bytes)) {
    return failed(reason, Status::corrupt, Check::het_index_stride);
  }
  het.slots_at = kHetHeaderSize;
  het.indexes_at = het.slots_at + het.slot_count;
  if (!base::fits_within(het.slots_at, het.slot_count, window.size())) {
    return failed(reason, Status::corrupt, Check::het_slots_past_payload);
  }
  if (!base::fits_within(het.indexes_at, het.index_bytes, window.size())) {
    return failed(reason, Status::corrupt, Check::het_indexes_past_payload);
  }
  return Status::ok;
}

// The BET payload, after its 12-byte envelope (offsets from the payload's
// start; little-endian, bit fields least significant bit first):
//
//   0   +--------------------------------+
//       | table size          (ignored)  |  nineteen u32: kBetHeaderSize = 76
//   4   | entry count       E            |
//   8   | unknown             (ignored)  |
//   12  | record bits       R            |
//   16  | positions[5]: offset, file     |  bit of each field in a record;
//       | size, stored size, flag index, |  position + width <= R
//       | unknown                        |
//   36  | widths[5], in the same order   |  <= 64; sizes, flag index <= 32
//   56  | name part stride  (bits)       |
//   60  | name part extra   (ignored)    |
//   64  | name part bits    P  (<= 64)   |
//   68  | name part bytes   Q            |
//   72  | flag count        F            |
//   76  +--------------------------------+
//       | F u32 flags                    |  flags_at; a record's flag index
//       |                                |  picks one
//   +4F +--------------------------------+
//       | E records, bit-packed: record  |  records_at; (E * R + 7) / 8 bytes
//       | i field f at i * R + pos[f]    |
//       +--------------------------------+
//       | E name parts, bit-packed: part |  name_parts_at; E * stride <= Q * 8,
//       | i at i * stride, P bits        |  P <= stride
//   +Q  +--------------------------------+
//
// Every part must lie inside the payload; a width of 0 reads as 0.
Status read_bet_header(TableWindow& window, BetHeader& bet, FailureReason& reason) {
  std::span<const uint8_t> bytes;
  const Status status = window.view(0, kBetHeaderSize, bytes);
  if (status != Status::ok) return passed_on(reason, status, window.last_failure());
  FieldReader r(bytes);
  r.skip(4);  // table size
  bet.entry_count = r.u32();
  r.skip(4);  // unknown
  bet.record_bits = r.u32();
  for (uint32_t& p : bet.positions) p = r.u32();
  for (uint32_t& w : bet.widths) w = r.u32();
  bet.name_part_stride = r.u32();
  r.skip(4);  // extra bits
  bet.name_part_bits = r.u32();
  bet.name_part_bytes = r.u32();
  bet.flag_count = r.u32();
  assert(r.ok());  // the view holds the whole header
  for (int f = 0; f < 5; ++f) {
    if (bet.widths[f] > 64 || uint64_t{bet.positions[f]} + bet.widths[f] > bet.record_bits) {
      return failed(reason, Status::corrupt, Check::bet_field_width);
    }
  }
  if (bet.widths[kBetFileSize] > 32 || bet.widths[kBetStoredSize] > 32 || bet.widths[kBetFlagIndex] > 32) {
    return failed(reason, Status::corrupt, Check::bet_size_or_flag_index_over_32_bits);
  }
  if (bet.name_part_bits > 64) return failed(reason, Status::corrupt, Check::bet_name_part_over_64_bits);
  if (!packed_fits(bet.entry_count, bet.name_part_stride, bet.name_part_bits, bet.name_part_bytes)) {
    return failed(reason, Status::corrupt, Check::bet_name_part_stride);
  }
  const uint64_t size = window.size();
  bet.flags_at = kBetHeaderSize;
  if (!base::fits_within(bet.flags_at, uint64_t{bet.flag_count} * 4, size)) {
    return failed(reason, Status::corrupt, Check::bet_flags_past_payload);
  }
  bet.records_at = bet.flags_at + uint64_t{bet.flag_count} * 4;
  const uint64_t record_total_bits = uint64_t{bet.entry_count} * bet.record_bits;  // two 32-bit factors: no wrap
  const uint64_t record_bytes = (record_total_bits + 7) / 8;
  if (!base::fits_within(bet.records_at, record_bytes, size)) {
    return failed(reason, Status::corrupt, Check::bet_records_past_payload);
  }
  bet.name_parts_at = bet.records_at + record_bytes;
  if (!base::fits_within(bet.name_parts_at, bet.name_part_bytes, size)) {
    return failed(reason, Status::corrupt, Check::bet_name_parts_past_payload);
  }
  return Status::ok;
}

Status open_het_stream(const ArchiveSource& source, const ArchiveHeader& header,
                       std::unique_ptr<TableStream>& stream, FailureReason& reason) {
  return open_table_stream(source, header, header.het_table_offset, header.het_table_stored_size, kHetSignature,
                           kHashTableKey, stream, reason);
}

Status open_bet_stream(const ArchiveSource& source, const ArchiveHeader& header,
                       std::unique_ptr<TableStream>& stream, FailureReason& reason) {
  return open_table_stream(source, header, header.bet_table_offset, header.bet_table_stored_size, kBetSignature,
                           kBlockTableKey, stream, reason);
}

}  // namespace mpq
