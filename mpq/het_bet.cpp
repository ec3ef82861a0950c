// SPDX-License-Identifier: MIT
#include "mpq/het_bet.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/checked.h"
#include "mpq/crypto.h"
#include "mpq/field_reader.h"
#include "mpq/name_hash64.h"
#include "mpq/table_streams.h"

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
                         std::unique_ptr<TableStream>& stream, FailureReason& reason) {
  uint8_t envelope[kEnvelopeSize];
  if (offset == 0 || !base::fits_within(offset, kEnvelopeSize, header.length)) {
    return failed(reason, Status::corrupt, "table envelope outside the archive");
  }
  const Status status = source.read_at(header.position + offset, envelope);
  if (status != Status::ok) return failed(reason, status, "table envelope unreadable");
  FieldReader r(envelope);
  const uint32_t found = r.u32();
  const uint32_t version = r.u32();
  const uint32_t payload_size = r.u32();
  assert(r.ok());  // the envelope is read whole
  if (found != signature) return failed(reason, Status::corrupt, "table envelope without its signature");
  if (version != 1) return failed(reason, Status::corrupt, "table envelope of a version other than 1");

  // Format 4 gives the stored size, envelope included; earlier ones do not.
  uint64_t stored_payload = payload_size;
  if (stored_size != 0) {
    if (stored_size < kEnvelopeSize) return failed(reason, Status::corrupt, "table stored shorter than its envelope");
    stored_payload = std::min<uint64_t>(stored_size - kEnvelopeSize, payload_size);
  }
  if (!base::fits_within(offset + kEnvelopeSize, stored_payload, header.length)) {
    return failed(reason, Status::corrupt, "table payload outside the archive");
  }
  // No ratio cap: bzip2 and LZMA pack a sparse table far tighter than zlib
  // can, and a lookup decodes only what its walk reads, a few passes at most.
  if (payload_size > kLargestPayload) return failed(reason, Status::corrupt, "table payload over 256 MiB");
  const uint64_t position = header.position + offset + kEnvelopeSize;
  if (stored_payload == payload_size) {
    stream.reset(new PlainTableStream(source, position, payload_size, key));
    return Status::ok;
  }
  return PackedTableStream::open(source, position, stored_payload, key, payload_size, stream, reason);
}

// What a lookup needs of a name: its start slot and slot byte in the HET,
// its name part in the BET.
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

// The four fields a lookup reads, in the order they lie in a record: read
// that way, a record wider than the window never sends it back.
struct FieldOrder {
  int order[4] = {kOffset, kFileSize, kStoredSize, kFlagIndex};
  explicit FieldOrder(const BetHeader& bet) {
    std::stable_sort(std::begin(order), std::end(order),
                     [&](int a, int b) { return bet.positions[a] < bet.positions[b]; });
  }
};

// Reads the records, then the name parts, of the given entries (ascending,
// below the entry count): one forward move through the BET payload. A
// failure's reason is the window's.
Status resolve_entries(TableWindow& window, const BetHeader& bet, const std::vector<uint32_t>& indexes,
                       std::vector<Resolved>& resolved) {
  const FieldOrder fields(bet);
  resolved.clear();
  resolved.reserve(indexes.size());
  for (const uint32_t index : indexes) {
    Resolved r;
    r.index = index;
    const uint64_t record = bet.records_at * 8 + uint64_t{index} * bet.record_bits;
    for (const int f : fields.order) {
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

// BET indexes already weighed by an earlier batch of this lookup, so a
// batch of repeats costs no pass over the BET. One bit an index the HET can
// name (below the BET's entry count and the index width's reach), when
// there are at most kLargestSeenTable of them (a 1 MiB map; real archives
// hold far fewer files); past that only repeats inside a batch are dropped.
constexpr uint64_t kLargestSeenTable = uint64_t{1} << 23;

class SeenIndexes {
 public:
  void reset(uint64_t possible) {
    possible_ = possible;
    marked_ = 0;
    bits_.assign(possible <= kLargestSeenTable ? (possible + 63) / 64 : 0, 0);
  }
  bool covers_all() const { return !bits_.empty() || possible_ == 0; }
  // True once every index the HET can name has been marked: no later
  // candidate can be new.
  bool all_marked() const { return covers_all() && marked_ == possible_; }
  // True the first time an index is marked.
  bool mark(uint32_t index) {
    if (uint64_t{index} / 64 >= bits_.size()) return true;
    uint64_t& word = bits_[index / 64];
    const uint64_t bit = uint64_t{1} << (index % 64);
    const bool first = (word & bit) == 0;
    word |= bit;
    marked_ += first ? 1 : 0;
    return first;
  }

 private:
  uint64_t possible_ = 0;
  uint64_t marked_ = 0;
  std::vector<uint64_t> bits_;
};

// The walk from the start slot visits start .. end of the table, then (only
// when it met no empty slot there) 0 .. start - 1, and ends at the first
// empty slot. A valid HET holds one occupied slot per BET entry, each
// naming its own entry in index_bits, so it has at most as many occupied
// slots as the BET has entries and as index_bits can name: a walk that has
// passed that many has met every real entry it can, and ends there too,
// whatever the slots declare.
//
// It ends as well once every index the HET can name has been weighed.
//
// The walk goes in batches, one stream open at a time: a HET stream reads
// up to kSlotSpan slot bytes (noting the matches in a bit map), then, going
// on forward, the BET indexes of the matches, until kCandidateBatch new
// distinct ones are found; it is released, and a BET stream weighs them,
// kBetBatch at a time. The next batch opens the HET again where the walk
// stopped (at the same span, past the weighed slots, when the candidates
// filled the batch first). Repeats and impossible indexes cost no pass:
// HET passes are at most slots walked / kSlotSpan + distinct candidates /
// kCandidateBatch + 1, BET passes at most 2 per kBetBatch distinct ones.
class HetBetLookup {
 public:
  HetBetLookup(const HetBetTables& tables, const ArchiveHeader& header, LookupWork& work)
      : tables_(tables), header_(header), work_(work) {}

  // Why find failed (not_found included).
  const FailureReason& last_failure() const { return failure_; }

  Status find(std::string_view name, uint32_t& block_index, BlockEntry& block) {
    Status status = read_headers();
    if (status != Status::ok) return status;
    hash_ = hash_for(name, het_, bet_);
    nameable_ = static_cast<uint32_t>(std::min<uint64_t>(bet_.entry_count, uint64_t{1} << het_.index_bits));
    seen_.reset(nameable_);
    const uint32_t start = static_cast<uint32_t>(hash_.start);
    Part parts[2] = {{start, het_.slot_count, start}, {0, start, 0}};
    for (Part& part : parts) {
      while (!ended_ && part.next < part.end) {
        status = next_batch(part);
        if (status == Status::ok) status = weigh_batch(block_index, block);
        if (status != Status::ok || found_) return status;
      }
      // Only a walk that met no empty slot before the table's end wraps.
      if (ended_) break;
    }
    return failed(failure_, Status::not_found, "no usable HET and BET entry of the name");
  }

 private:
  // Memory at most: a bit a slot walked (4 MiB), 4 bytes a candidate
  // (1 MiB), 48 bytes a BET entry weighed (1.5 MiB), the seen map (1 MiB).
  // A span of 2^25 slots keeps a table of the largest size, 2^28 slots, to
  // 8 spans.
  static constexpr uint32_t kSlotSpan = uint32_t{1} << 25;
  static constexpr size_t kCandidateBatch = size_t{1} << 18;
  static constexpr size_t kBetBatch = 32768;

  struct Part {
    uint32_t next;     // the next slot to look at
    uint32_t end;
    uint32_t weighed;  // the matches below this slot have been weighed
  };

  Status open(const TableOpener& opener, uint32_t& passes) {
    ++passes;
    Status status = opener(stream_, failure_);
    if (status != Status::ok) return status;
    status = window_.attach(*stream_);
    return status == Status::ok ? status : window_failed(status);
  }
  // Takes on the reason of a view, word or bit field that failed.
  Status window_failed(Status status) { return passed_on(failure_, status, window_.last_failure()); }
  void release(uint64_t& bytes) {
    if (!stream_) return;
    bytes += stream_->yielded();
    window_.detach();
    stream_.reset();
  }

  Status read_headers() {
    Status status = open(tables_.bet, work_.bet_passes);
    if (status == Status::ok) status = read_bet_header(window_, bet_, failure_);
    release(work_.bet_bytes);
    if (status != Status::ok) return status;
    status = open(tables_.het, work_.het_passes);
    if (status == Status::ok) status = read_het_header(window_, het_, failure_);
    release(work_.het_bytes);
    return status;
  }

  // Walks the part on from part.next for up to kSlotSpan slots, to an
  // empty slot, the part's end or the occupied-slot bound; then reads the
  // BET indexes of the matches not yet weighed. Leaves the distinct new
  // ones in walk order.
  Status next_batch(Part& part) {
    batch_.clear();
    const uint32_t begin = part.next;
    const uint32_t occupied_before = occupied_;
    std::optional<uint32_t> stopped;  // the last slot weighed, when the batch filled first
    Status status = open(tables_.het, work_.het_passes);
    if (status == Status::ok) status = collect_slots(part);
    if (status == Status::ok) status = read_indexes(begin, part.weighed, stopped);
    release(work_.het_bytes);
    if (status != Status::ok) return status;
    if (stopped) {
      // Walk this span again next time, weighing only what lies past the stop.
      part.next = begin;
      part.weighed = *stopped + 1;
      occupied_ = occupied_before;
      ended_ = false;
    } else {
      part.weighed = part.next;
    }
    drop_repeats();
    if (seen_.all_marked()) ended_ = true;
    return Status::ok;
  }

  Status collect_slots(Part& part) {
    const uint32_t begin = part.next;
    const uint32_t span_end = static_cast<uint32_t>(std::min<uint64_t>(part.end, uint64_t{begin} + kSlotSpan));
    matches_.clear();
    while (part.next < span_end) {
      // The slots start at any byte: a view of them gives up the misalignment allowance.
      const size_t largest = window_.largest_view() - TableWindow::kMisalignmentAllowance;
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(span_end - part.next, largest));
      std::span<const uint8_t> bytes;
      const Status status = window_.view(het_.slots_at + part.next, count, bytes);
      if (status != Status::ok) return window_failed(status);
      // The walk takes the slots up to the first empty one, and no more
      // occupied ones than a valid table can hold.
      const uint32_t room = std::min<uint32_t>(count, nameable_ - occupied_);
      const void* empty = std::memchr(bytes.data(), 0, room);
      const uint32_t taken =
          empty != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(empty) - bytes.data()) : room;
      const uint64_t first_bit = part.next - begin;
      matches_.resize((first_bit + taken + 63) / 64, 0);
      for (uint32_t i = 0; i < taken; ++i) {
        const uint64_t bit = first_bit + i;
        matches_[bit / 64] |= uint64_t{bytes[i] == hash_.slot_byte} << (bit % 64);
      }
      occupied_ += taken;
      part.next += taken;
      if (taken < count) {
        ended_ = true;
        break;
      }
    }
    return Status::ok;
  }

  // The matches ascend, and their indexes lie after every slot: the same
  // stream goes on forward to them.
  Status read_indexes(uint32_t begin, uint32_t weighed, std::optional<uint32_t>& stopped) {
    for (size_t w = 0; w < matches_.size(); ++w) {
      for (uint64_t bits = matches_[w]; bits != 0; bits &= bits - 1) {
        const uint32_t slot = begin + static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
        if (slot < weighed) continue;
        uint64_t index = 0;
        const uint64_t at = het_.indexes_at * 8 + uint64_t{slot} * het_.index_stride;
        const Status status = window_.bits(at, het_.index_bits, index);
        if (status != Status::ok) return window_failed(status);
        if (index >= bet_.entry_count) continue;  // no entry to weigh
        if (seen_.mark(static_cast<uint32_t>(index))) batch_.push_back(static_cast<uint32_t>(index));
        if (batch_.size() == kCandidateBatch) {
          stopped = slot;
          return Status::ok;
        }
      }
    }
    return Status::ok;
  }

  // An index past the seen map may still repeat inside the batch: keep its first.
  void drop_repeats() {
    if (seen_.covers_all()) return;
    std::vector<uint32_t> distinct(batch_);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<bool> kept(distinct.size(), false);
    std::erase_if(batch_, [&](uint32_t index) {
      const size_t at = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), index) - distinct.begin());
      const bool repeat = kept[at];
      kept[at] = true;
      return repeat;
    });
  }

  // Looks the batch's entries up in the BET table, kBetBatch at a time, in walk order.
  Status weigh_batch(uint32_t& block_index, BlockEntry& block) {
    for (size_t first = 0; first < batch_.size() && !found_; first += kBetBatch) {
      const size_t count = std::min(kBetBatch, batch_.size() - first);
      const Status status = weigh(std::span<const uint32_t>(batch_).subspan(first, count), block_index, block);
      if (status != Status::ok) return status;
    }
    return Status::ok;
  }

  Status weigh(std::span<const uint32_t> candidates, uint32_t& block_index, BlockEntry& block) {
    std::vector<uint32_t> ascending(candidates.begin(), candidates.end());
    std::sort(ascending.begin(), ascending.end());
    std::vector<Resolved> resolved;
    Status status = open(tables_.bet, work_.bet_passes);
    if (status == Status::ok) {
      status = resolve_entries(window_, bet_, ascending, resolved);
      if (status != Status::ok) window_failed(status);
    }
    release(work_.bet_bytes);
    std::vector<uint32_t> flag_indexes;
    std::vector<uint32_t> flags;
    if (status == Status::ok) status = read_match_flags(resolved, flag_indexes, flags);
    if (status != Status::ok) return status;
    for (const uint32_t index : candidates) {
      const auto resolved_at = std::lower_bound(resolved.begin(), resolved.end(), index,
                                                [](const Resolved& e, uint32_t i) { return e.index < i; });
      // Every candidate was resolved, and every match's flag index read.
      assert(resolved_at != resolved.end() && resolved_at->index == index);
      const Resolved& r = *resolved_at;
      if (!matches(r)) continue;
      BlockEntry candidate;
      candidate.offset = r.fields[kOffset];
      candidate.file_size = static_cast<uint32_t>(r.fields[kFileSize]);
      candidate.stored_size = static_cast<uint32_t>(r.fields[kStoredSize]);
      const auto flag = std::lower_bound(flag_indexes.begin(), flag_indexes.end(), r.fields[kFlagIndex]);
      assert(flag != flag_indexes.end() && *flag == r.fields[kFlagIndex]);
      candidate.flags = flags[static_cast<size_t>(flag - flag_indexes.begin())];
      // A decoy (data outside the file, no file there) is passed over.
      if (!block_is_usable(candidate, header_)) continue;
      found_ = true;
      block_index = index;
      block = candidate;
      return Status::ok;
    }
    return Status::ok;
  }

  bool matches(const Resolved& r) const {
    return r.name_part == hash_.bet_part && r.fields[kFlagIndex] < bet_.flag_count;
  }

  // The flags lie before the records: the matches' flags (ascending, each
  // once) take one more pass, only as far as the flags go.
  Status read_match_flags(const std::vector<Resolved>& resolved, std::vector<uint32_t>& flag_indexes,
                          std::vector<uint32_t>& flags) {
    for (const Resolved& r : resolved) {
      if (matches(r)) flag_indexes.push_back(static_cast<uint32_t>(r.fields[kFlagIndex]));
    }
    if (flag_indexes.empty()) return Status::ok;
    std::sort(flag_indexes.begin(), flag_indexes.end());
    flag_indexes.erase(std::unique(flag_indexes.begin(), flag_indexes.end()), flag_indexes.end());
    flags.assign(flag_indexes.size(), 0);
    Status status = open(tables_.bet, work_.bet_passes);
    for (size_t i = 0; status == Status::ok && i < flag_indexes.size(); ++i) {
      status = window_.word(bet_.flags_at / 4 + flag_indexes[i], flags[i]);
      if (status != Status::ok) window_failed(status);
    }
    release(work_.bet_bytes);
    return status;
  }

  const HetBetTables& tables_;
  const ArchiveHeader& header_;
  LookupWork& work_;
  std::unique_ptr<TableStream> stream_;  // the one stream open, if any
  TableWindow window_;
  FailureReason failure_;
  HetHeader het_;
  BetHeader bet_;
  NameHash hash_;
  SeenIndexes seen_;
  uint32_t nameable_ = 0;  // entries the HET can name: the bound on its occupied slots
  uint32_t occupied_ = 0;  // occupied slots the walk has passed
  bool ended_ = false;
  bool found_ = false;
  std::vector<uint64_t> matches_;        // a bit a slot of the span walked: its byte is the name's
  std::vector<uint32_t> batch_;          // distinct new BET indexes of the batch, in walk order
};

}  // namespace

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
  if (het.slot_count == 0) return failed(reason, Status::corrupt, "HET without slots");
  if (het.name_hash_bits < 8 || het.name_hash_bits > 64) {
    return failed(reason, Status::corrupt, "HET name hash narrower than 8 bits or wider than 64");
  }
  if (het.index_bits > 32) return failed(reason, Status::corrupt, "HET index wider than 32 bits");
  if (!packed_fits(het.slot_count, het.index_stride, het.index_bits, het.index_bytes)) {
    return failed(reason, Status::corrupt, "HET indexes wider than their stride or longer than their bytes");
  }
  het.slots_at = kHetHeaderSize;
  het.indexes_at = het.slots_at + het.slot_count;
  if (!base::fits_within(het.slots_at, het.slot_count, window.size())) {
    return failed(reason, Status::corrupt, "HET slots past the payload");
  }
  if (!base::fits_within(het.indexes_at, het.index_bytes, window.size())) {
    return failed(reason, Status::corrupt, "HET indexes past the payload");
  }
  return Status::ok;
}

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
      return failed(reason, Status::corrupt, "BET field wider than 64 bits or past its record");
    }
  }
  if (bet.widths[kFileSize] > 32 || bet.widths[kStoredSize] > 32 || bet.widths[kFlagIndex] > 32) {
    return failed(reason, Status::corrupt, "BET size or flag index wider than 32 bits");
  }
  if (bet.name_part_bits > 64) return failed(reason, Status::corrupt, "BET name part wider than 64 bits");
  if (!packed_fits(bet.entry_count, bet.name_part_stride, bet.name_part_bits, bet.name_part_bytes)) {
    return failed(reason, Status::corrupt, "BET name parts wider than their stride or longer than their bytes");
  }
  const uint64_t size = window.size();
  bet.flags_at = kBetHeaderSize;
  if (!base::fits_within(bet.flags_at, uint64_t{bet.flag_count} * 4, size)) {
    return failed(reason, Status::corrupt, "BET flags past the payload");
  }
  bet.records_at = bet.flags_at + uint64_t{bet.flag_count} * 4;
  const uint64_t record_total_bits = uint64_t{bet.entry_count} * bet.record_bits;  // two 32-bit factors: no wrap
  const uint64_t record_bytes = (record_total_bits + 7) / 8;
  if (!base::fits_within(bet.records_at, record_bytes, size)) {
    return failed(reason, Status::corrupt, "BET records past the payload");
  }
  bet.name_parts_at = bet.records_at + record_bytes;
  if (!base::fits_within(bet.name_parts_at, bet.name_part_bytes, size)) {
    return failed(reason, Status::corrupt, "BET name parts past the payload");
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

Status find_in_het_bet(const HetBetTables& tables, const ArchiveHeader& header, std::string_view name,
                       uint32_t& block_index, BlockEntry& block, LookupWork* work, FailureReason* reason) {
  LookupWork local;
  HetBetLookup lookup(tables, header, work != nullptr ? *work : local);
  const Status status = lookup.find(name, block_index, block);
  if (status != Status::ok && reason != nullptr) *reason = lookup.last_failure();
  return status;
}

}  // namespace mpq
