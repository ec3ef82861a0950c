#include "mpq/het_bet.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/checked.h"
#include "mpq/crypto.h"
#include "mpq/field_reader.h"
#include "mpq/name_hash64.h"

namespace mpq {
namespace {

constexpr uint32_t kHetSignature = 0x1A544548;  // "HET\x1A"
constexpr uint32_t kBetSignature = 0x1A544542;  // "BET\x1A"
constexpr size_t kEnvelopeSize = 12;
constexpr size_t kHetHeaderSize = 32;  // eight u32
constexpr size_t kBetHeaderSize = 76;  // nineteen u32
// A compressed payload may claim any size; more than this is never a table
// that a real archive needs, and it keeps a small archive from costing much.
constexpr uint64_t kLargestPayload = 256u << 20;
constexpr uint64_t kLargestExpansion = 1100;  // beyond the best ratio of the codecs in use
// Distinct candidates a lookup keeps at once. A hostile table may make every
// slot a candidate; they are then taken in batches of this many, in walk
// order, one pass over the BET table each, so memory stays flat (about 100
// bytes each, index set and BET fields included).
constexpr size_t kBatch = 16384;

enum BetField { kOffset = 0, kFileSize = 1, kStoredSize = 2, kFlagIndex = 3 };

uint64_t low_bits(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// True when `count` fields of `bits` bits at a `stride` fit in `bytes` bytes.
bool packed_fits(uint64_t count, uint64_t stride, uint64_t bits, uint64_t bytes) {
  if (bits > stride && count != 0) return false;
  uint64_t total = 0;
  return base::checked_mul(count, stride, total) && total <= bytes * 8;
}

Status open_table_stream(const ArchiveSource& source, const ArchiveHeader& header, uint64_t offset,
                         uint64_t stored_size, uint32_t signature, uint32_t key,
                         std::unique_ptr<TableStream>& stream) {
  uint8_t envelope[kEnvelopeSize];
  if (offset == 0 || !base::fits_within(offset, kEnvelopeSize, header.length)) return Status::corrupt;
  const Status status = source.read_at(header.position + offset, envelope);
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
  if (!base::fits_within(offset + kEnvelopeSize, stored_payload, header.length)) return Status::corrupt;
  if (payload_size > kLargestPayload || payload_size > stored_payload * kLargestExpansion + 4096) {
    return Status::corrupt;
  }
  const uint64_t position = header.position + offset + kEnvelopeSize;
  if (stored_payload == payload_size) {
    stream.reset(new PlainTableStream(source, position, payload_size, true, key));
  } else {
    stream.reset(new PackedTableStream(source, position, stored_payload, key, payload_size));
  }
  return Status::ok;
}

// What a lookup needs of a name: its start slot, slot byte and BET part.
struct NameHash {
  uint64_t start = 0;
  uint8_t slot_byte = 0;
  uint64_t bet_part = 0;
};

NameHash hash_for(std::string_view name, const HetHeader& het, const BetHeader& bet) {
  const uint32_t bits = het.name_hash_bits;
  const uint64_t hash = (het_name_hash(name) & low_bits(bits)) | (uint64_t{1} << (bits - 1));
  NameHash h;
  h.start = hash % het.slot_count;
  h.slot_byte = static_cast<uint8_t>(hash >> (bits - 8));
  h.bet_part = hash & low_bits(bits - 8) & low_bits(bet.name_part_bits);
  return h;
}

// What the BET table says of one entry.
struct Resolved {
  uint32_t index = 0;
  uint64_t fields[4] = {};  // offset, file size, stored size, flag index
  uint64_t name_part = 0;
};

// Reads the records, then the name parts, of the given entries (ascending,
// below the entry count): two forward moves through the BET payload.
Status resolve_entries(TableWindow& window, const BetHeader& bet, const std::vector<uint32_t>& indexes,
                       std::vector<Resolved>& resolved) {
  resolved.clear();
  resolved.reserve(indexes.size());
  for (const uint32_t index : indexes) {
    Resolved r;
    r.index = index;
    const uint64_t record = bet.records_at * 8 + uint64_t{index} * bet.record_bits;
    for (int f = 0; f < 4; ++f) {
      const Status status = window.bits(record + bet.positions[f], bet.widths[f], r.fields[f]);
      if (status != Status::ok) return status;
    }
    resolved.push_back(r);
  }
  for (Resolved& r : resolved) {
    const uint64_t at = bet.name_parts_at * 8 + uint64_t{r.index} * bet.name_part_stride;
    const Status status = window.bits(at, bet.name_part_bits, r.name_part);
    if (status != Status::ok) return status;
  }
  return Status::ok;
}

// The BET indexes of a walk's candidates, each kept once, in the order the
// walk first meets them: the first candidate that matches is the first of
// these whose entry matches, since the outcome depends on the index alone.
struct Batch {
  std::vector<uint32_t> in_walk_order;
  std::unordered_set<uint32_t> seen;

  void add(uint32_t index) {
    if (seen.insert(index).second) in_walk_order.push_back(index);
  }
  bool full() const { return in_walk_order.size() >= kBatch; }
  void clear() {
    in_walk_order.clear();
    seen.clear();
  }
};

// Looks the batch's entries up in the BET table; found is false when none matches.
Status match_batch(TableWindow& window, const BetHeader& bet, const NameHash& hash, const Batch& batch,
                   bool& found, uint32_t& block_index, BlockEntry& block) {
  found = false;
  std::vector<uint32_t> ascending(batch.in_walk_order);
  std::sort(ascending.begin(), ascending.end());
  std::vector<Resolved> resolved;
  Status status = resolve_entries(window, bet, ascending, resolved);
  if (status != Status::ok) return status;
  for (const uint32_t index : batch.in_walk_order) {
    const auto r = std::lower_bound(resolved.begin(), resolved.end(), index,
                                    [](const Resolved& e, uint32_t i) { return e.index < i; });
    if (r->name_part != hash.bet_part || r->fields[kFlagIndex] >= bet.flag_count) continue;
    // The flags lie before the records: the window goes back for this one.
    uint32_t flags = 0;
    status = window.word(bet.flags_at / 4 + r->fields[kFlagIndex], flags);
    if (status != Status::ok) return status;
    found = true;
    block_index = index;
    block.offset = r->fields[kOffset];
    block.file_size = static_cast<uint32_t>(r->fields[kFileSize]);
    block.stored_size = static_cast<uint32_t>(r->fields[kStoredSize]);
    block.flags = flags;
    return Status::ok;
  }
  return Status::ok;
}

// The HET walk and the BET lookups of its candidates. The slot bytes and
// the indexes after them are read side by side through two windows on two
// streams of the same payload, so the walk is one forward pass; the BET
// table is passed over once per batch of candidates.
class HetBetLookup {
 public:
  HetBetLookup(TableStream& het_slots, TableStream& het_indexes, TableStream& bet) {
    slots_.attach(het_slots);
    indexes_.attach(het_indexes);
    bet_.attach(bet);
  }

  Status find(std::string_view name, uint32_t& block_index, BlockEntry& block) {
    Status status = read_het_header(slots_, het_);
    if (status == Status::ok) status = read_bet_header(bet_, bet_header_);
    if (status != Status::ok) return status;
    hash_ = hash_for(name, het_, bet_header_);
    batch_.seen.reserve(kBatch);
    // The walk runs from the start slot to the table's end and, when it met
    // no empty slot there, on from slot 0 up to the start.
    const uint32_t start = static_cast<uint32_t>(hash_.start);
    bool ended = false;
    bool found = false;
    status = walk(start, het_.slot_count, ended, found, block_index, block);
    if (status == Status::ok && !found && !ended) status = walk(0, start, ended, found, block_index, block);
    if (status == Status::ok && !found && !batch_.in_walk_order.empty()) {
      status = match_batch(bet_, bet_header_, hash_, batch_, found, block_index, block);
    }
    if (status != Status::ok) return status;
    return found ? Status::ok : Status::not_found;
  }

 private:
  // Walks slots [begin, end) until an empty one (ended), matching each full
  // batch of candidates as it forms.
  Status walk(uint32_t begin, uint32_t end, bool& ended, bool& found, uint32_t& block_index, BlockEntry& block) {
    for (uint32_t first = begin; first < end;) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(end - first, slots_.largest_view() - 4));
      std::span<const uint8_t> bytes;
      Status status = slots_.view(het_.slots_at + first, count, bytes);
      if (status != Status::ok) return status;
      for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] == 0) {
          ended = true;
          return Status::ok;
        }
        if (bytes[i] != hash_.slot_byte) continue;
        uint64_t index = 0;
        const uint64_t at = het_.indexes_at * 8 + uint64_t{first + i} * het_.index_stride;
        status = indexes_.bits(at, het_.index_bits, index);
        if (status != Status::ok) return status;
        if (index >= bet_header_.entry_count) continue;
        batch_.add(static_cast<uint32_t>(index));
        if (!batch_.full()) continue;
        status = match_batch(bet_, bet_header_, hash_, batch_, found, block_index, block);
        if (status != Status::ok || found) return status;
        batch_.clear();
      }
      first += count;
    }
    return Status::ok;
  }

  TableWindow slots_;
  TableWindow indexes_;
  TableWindow bet_;
  HetHeader het_;
  BetHeader bet_header_;
  NameHash hash_;
  Batch batch_;
};

}  // namespace

Status read_het_header(TableWindow& window, HetHeader& het) {
  std::span<const uint8_t> bytes;
  const Status status = window.view(0, kHetHeaderSize, bytes);
  if (status != Status::ok) return status;
  FieldReader r(bytes);
  r.skip(4);  // table size
  het.entry_count = r.u32();
  het.slot_count = r.u32();
  het.name_hash_bits = r.u32();
  het.index_stride = r.u32();
  r.skip(4);  // extra bits
  het.index_bits = r.u32();
  het.index_bytes = r.u32();
  if (!r.ok()) return Status::corrupt;
  if (het.slot_count == 0 || het.name_hash_bits < 8 || het.name_hash_bits > 64) return Status::corrupt;
  if (het.index_bits > 32 || !packed_fits(het.slot_count, het.index_stride, het.index_bits, het.index_bytes)) {
    return Status::corrupt;
  }
  het.slots_at = kHetHeaderSize;
  het.indexes_at = het.slots_at + het.slot_count;
  if (!base::fits_within(het.slots_at, het.slot_count, window.size()) ||
      !base::fits_within(het.indexes_at, het.index_bytes, window.size())) {
    return Status::corrupt;
  }
  return Status::ok;
}

Status read_bet_header(TableWindow& window, BetHeader& bet) {
  std::span<const uint8_t> bytes;
  const Status status = window.view(0, kBetHeaderSize, bytes);
  if (status != Status::ok) return status;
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
  if (!r.ok()) return Status::corrupt;
  for (int f = 0; f < 5; ++f) {
    if (bet.widths[f] > 64 || uint64_t{bet.positions[f]} + bet.widths[f] > bet.record_bits) return Status::corrupt;
  }
  if (bet.widths[kFileSize] > 32 || bet.widths[kStoredSize] > 32 || bet.widths[kFlagIndex] > 32) {
    return Status::corrupt;
  }
  if (bet.name_part_bits > 64 ||
      !packed_fits(bet.entry_count, bet.name_part_stride, bet.name_part_bits, bet.name_part_bytes)) {
    return Status::corrupt;
  }
  const uint64_t size = window.size();
  bet.flags_at = kBetHeaderSize;
  if (!base::fits_within(bet.flags_at, uint64_t{bet.flag_count} * 4, size)) return Status::corrupt;
  bet.records_at = bet.flags_at + uint64_t{bet.flag_count} * 4;
  uint64_t record_total_bits = 0;
  if (!base::checked_mul(bet.entry_count, bet.record_bits, record_total_bits)) return Status::corrupt;
  const uint64_t record_bytes = (record_total_bits + 7) / 8;
  if (!base::fits_within(bet.records_at, record_bytes, size)) return Status::corrupt;
  bet.name_parts_at = bet.records_at + record_bytes;
  if (!base::fits_within(bet.name_parts_at, bet.name_part_bytes, size)) return Status::corrupt;
  return Status::ok;
}

Status open_het_stream(const ArchiveSource& source, const ArchiveHeader& header,
                       std::unique_ptr<TableStream>& stream) {
  return open_table_stream(source, header, header.het_table_offset, header.het_table_stored_size, kHetSignature,
                           kHashTableKey, stream);
}

Status open_bet_stream(const ArchiveSource& source, const ArchiveHeader& header,
                       std::unique_ptr<TableStream>& stream) {
  return open_table_stream(source, header, header.bet_table_offset, header.bet_table_stored_size, kBetSignature,
                           kBlockTableKey, stream);
}

Status find_in_het_bet(TableStream& het_slots, TableStream& het_indexes, TableStream& bet, std::string_view name,
                       uint32_t& block_index, BlockEntry& block) {
  HetBetLookup lookup(het_slots, het_indexes, bet);
  return lookup.find(name, block_index, block);
}

}  // namespace mpq
