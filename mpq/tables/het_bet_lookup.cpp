// SPDX-License-Identifier: MIT
#include "mpq/tables/het_bet_lookup.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "mpq/common/table_window.h"
#include "mpq/tables/batch_resolver.h"
#include "mpq/tables/name_hash64.h"

namespace mpq {
namespace {

uint64_t low_bits(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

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

// The four fields a lookup reads, in the order they lie in a record: read
// that way, a record wider than the window never sends it back.
struct FieldOrder {
  int order[4] = {kBetOffset, kBetFileSize, kBetStoredSize, kBetFlagIndex};
  explicit FieldOrder(const BetHeader& bet) {
    std::stable_sort(std::begin(order), std::end(order),
                     [&](int a, int b) { return bet.positions[a] < bet.positions[b]; });
  }
};

// Bit fields read in ascending order through a window, one view serving
// every field inside it: millions of small fields (a HET index a matching
// slot) cost a view per window's worth, not one per field. The view is
// valid until the window's next call, so one reader at a time.
class AscendingBits {
 public:
  explicit AscendingBits(TableWindow& window) : window_(window) {}

  // `count` bits (at most 64), least significant first, from bit `at`; a
  // failure's reason is the window's.
  Status get(uint64_t at, uint32_t count, uint64_t& value) {
    value = 0;
    if (count == 0) return Status::ok;
    assert(count <= 64);
    if (at < first_bit_ || at - first_bit_ + count > uint64_t{bytes_.size()} * 8) {
      const uint64_t byte = at / 8;
      const size_t needed = (at % 8 + count + 7) / 8;
      const uint64_t left = window_.size() > byte ? window_.size() - byte : 0;
      const uint64_t most = window_.largest_view() - TableWindow::kMisalignmentAllowance;
      const size_t length = static_cast<size_t>(std::max<uint64_t>(needed, std::min(most, left)));
      const Status status = window_.view(byte, length, bytes_);
      if (status != Status::ok) {
        bytes_ = {};
        return status;
      }
      first_bit_ = byte * 8;
    }
    const uint64_t offset = at - first_bit_;
    const uint8_t* p = bytes_.data() + offset / 8;
    const uint32_t shift = static_cast<uint32_t>(offset % 8);
    const size_t length = (shift + count + 7) / 8;
    assert(length <= 9 && offset / 8 + length <= bytes_.size());  // 7 + 64 bits, inside the view
    uint64_t low = 0;
    for (size_t i = 0; i < length && i < 8; ++i) low |= uint64_t{p[i]} << (8 * i);
    value = low >> shift;
    if (length == 9 && shift != 0) value |= uint64_t{p[8]} << (64 - shift);
    if (count < 64) value &= (uint64_t{1} << count) - 1;
    return Status::ok;
  }

 private:
  TableWindow& window_;
  std::span<const uint8_t> bytes_;
  uint64_t first_bit_ = 0;  // table bit of bytes_[0]
};

// One bit a byte of bytes[0 .. n) (n at most 64) that equals value, the
// first byte's in bit 0: eight bytes a step, as a walk may pass 2^26 slots.
// In each 64-bit group, x ^ value's pattern has a 0 byte where the byte
// matches; ~(((t & 7F..) + 7F..) | t | 7F..) sets exactly those bytes' top
// bits (no carry crosses a byte), and one multiply gathers the eight top
// bits into the top byte: byte k's bit lands on bit 56 + k, every other
// product on a bit of its own below 56 (8k - 7j = 8k' - 7j' has no other
// solution in 0..7), so nothing carries into them.
uint64_t equal_bytes(const uint8_t* bytes, uint32_t n, uint8_t value) {
  assert(n <= 64);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t pattern = 0x0101010101010101ull * value;
  uint64_t marks = 0;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t t = base::load_u64le(bytes + i) ^ pattern;
    const uint64_t zero_tops = ~(((t & kLow7) + kLow7) | t | kLow7);
    marks |= (((zero_tops >> 7) * 0x0102040810204080ull) >> 56) << i;
  }
  for (; i < n; ++i) marks |= uint64_t{bytes[i] == value} << i;
  return marks;
}

// One bit a slot of one part of the walk, in slot order: set where the
// slot's byte is the name's. Kept in small blocks, so it grows without
// copying and costs an eighth of a byte a slot walked.
class SlotMarks {
 public:
  uint64_t slots() const { return slots_; }
  // Adds `count` (at most 64) slots' marks, the first in bit 0.
  void add(uint64_t marks, uint32_t count) {
    assert(count <= 64 && (count == 64 || (marks >> count) == 0));
    const uint32_t used = static_cast<uint32_t>(slots_ % 64);
    if (used == 0) {
      words_.push_back(marks);
    } else {
      words_.back() |= marks << used;
      if (used + count > 64) words_.push_back(marks >> (64 - used));
    }
    slots_ += count;
  }
  void clear() {
    std::deque<uint64_t>().swap(words_);
    slots_ = 0;
  }
  // Calls visit(slot) for each marked slot, counted from the part's first,
  // in order, letting go of the marks as it goes (so they shrink while the
  // candidates they yield grow); empty afterwards.
  template <typename Visit>
  Status drain(Visit&& visit) {
    for (uint64_t first = 0; !words_.empty(); first += 64) {
      const uint64_t word = words_.front();
      words_.pop_front();
      for (uint64_t bits = word; bits != 0; bits &= bits - 1) {
        const Status status = visit(static_cast<uint32_t>(first + std::countr_zero(bits)));
        if (status != Status::ok) return status;
      }
    }
    clear();
    return Status::ok;
  }

 private:
  std::deque<uint64_t> words_;
  uint64_t slots_ = 0;
};

// What a candidate's BET entry says: its record, and whether its name part
// is the name's (with a flag index below the count).
struct Record {
  uint64_t offset = 0;
  uint32_t file_size = 0;
  uint32_t stored_size = 0;
  uint32_t flag_index = 0;
  bool named = false;
};

// The lookup's bounds; the reasoning stands beside HetBetLookup.
constexpr uint64_t kLongestWalk = uint64_t{1} << 26;
constexpr size_t kMostCandidates = size_t{3} << 17;
constexpr uint32_t kHeldFlags = 1u << 14;

// The distinct BET indexes of the walk, each with the walk position where it
// was first met: an open-addressed table grown as they come, never fuller
// than three quarters, so kMostCandidates of them fill 2^19 slots of 8 bytes.
class FirstSeen {
 public:
  size_t size() const { return count_; }

  // Notes that the walk names `index` at `walk`; false when the index is new
  // and the table holds kMostCandidates already.
  bool note(uint32_t index, uint32_t walk) {
    if (slots_.empty()) resize(kFirstSlots);
    const uint32_t key = index + 1;  // an index lies below a 32-bit entry count: no wrap
    Slot* slot = probe(key);
    if (slot->key == key) {
      slot->walk = std::min(slot->walk, walk);
      return true;
    }
    if (count_ == kMostCandidates) return false;
    if ((count_ + 1) * 4 > slots_.size() * 3) {
      resize(slots_.size() * 2);
      slot = probe(key);
    }
    *slot = {key, walk};
    ++count_;
    return true;
  }

  // The distinct indexes in the order the walk first named them; empties
  // the table. Sorted where they lie, so the table's bytes are the only copy
  // beside the result.
  std::vector<uint32_t> take_in_walk_order() {
    std::vector<Slot> slots;
    slots.swap(slots_);
    slots.erase(std::remove_if(slots.begin(), slots.end(), [](const Slot& s) { return s.key == 0; }), slots.end());
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.walk < b.walk; });
    std::vector<uint32_t> out;
    out.reserve(slots.size());
    for (const Slot& s : slots) out.push_back(s.key - 1);
    count_ = 0;
    return out;
  }

 private:
  struct Slot {
    uint32_t key = 0;  // index + 1; 0: free
    uint32_t walk = 0;
  };
  static constexpr size_t kFirstSlots = 64;
  static_assert(kMostCandidates * 4 == (size_t{1} << 19) * 3, "the largest table is exactly three quarters full");

  // The slot holding key, or the free one where it would go.
  Slot* probe(uint32_t key) {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>((key * 0x9E3779B1u) >> (32 - shift_)) & mask;
    while (slots_[at].key != 0 && slots_[at].key != key) at = (at + 1) & mask;
    return &slots_[at];
  }
  void resize(size_t count) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(count, Slot{});
    shift_ = static_cast<uint32_t>(std::countr_zero(count));
    for (const Slot& s : old) {
      if (s.key != 0) *probe(s.key) = s;
    }
  }

  std::vector<Slot> slots_;
  uint32_t shift_ = 0;  // slots_.size() is 2^shift_
  size_t count_ = 0;
};

// The walk the format defines: from the name's home slot to the first empty
// slot, wrapping past the table's end, at most the slot count; every
// occupied slot on the way is passed over unless its byte is the name's and
// its BET entry's name part is too (junk slots, with other bytes or naming
// other entries, are a protection some archives carry). The first usable
// match in walk order serves.
//
// The passes of one lookup, each a stream that only goes forward, one
// stream open at a time:
//   BET, first: the header, and the flags when there are at most kHeldFlags
//     of them (they follow the header): at most 76 bytes, 64 KiB of flags
//     and a window's read-ahead.
//   HET, its only pass: the header; the slots up to the walk's end, marking
//     those with the name's byte (the slots before the home slot count only
//     when the walk wraps, yet come first in the table: their marks are kept
//     apart until the part from home says whether it wraps); then, further
//     on, the BET indexes of the marked slots, in slot order. An index past
//     the BET's entries is dropped there, a repeat costs a table look-up:
//     neither counts toward anything.
//   BET, second: the records and then the name parts of the distinct
//     indexes, in ascending order; both lie after the header and flags.
//   BET, third, only when the flags were not held and a name part matched:
//     the flags of the matches, ascending, as far as the last of them.
// So whatever the slots, candidates and declared sizes say, the HET is
// decoded at most once and the BET at most twice over (plus the first
// pass's 64 KiB and read-ahead): LookupWork counts it.
//
// Memory, beside the window and the codec's own state: the marks, a bit a
// slot walked (8 MiB for kLongestWalk), let go of as their indexes are read;
// the distinct indexes, 8 bytes each in a table at most three quarters full
// (4 MiB for kMostCandidates, 6 MiB while growing into it); then, the marks
// and the table gone, 32 bytes a candidate for the BET's second pass (its
// index in walk order, and the batch resolver's key and Record: 4 + 4 + 24,
// 12 MiB) and 4 a match. At most 14 MiB at
// once: the marks of a walk of 2^26 slots beside the table growing into its
// last size.
//
// Beyond those the lookup is refused, with its reason, rather than reading a
// table again:
// - a walk of more than kLongestWalk = 2^26 slots: 2^26 occupied slots in a
//   row. A table that names each file from one slot, about 4/3 as many
//   slots as files as the format's writers make it, ends a walk within a
//   few slots; 2^26 files would need a BET of 2^26 name parts (448 MiB at
//   the usual 56 bits) beside their records, past the 256 MiB a table may
//   declare here.
// - more than kMostCandidates = 393,216 distinct indexes: as many files
//   whose slots carry the name's 8-bit byte on one walk, of which a table
//   whose bytes come from name hashes holds about one in 255: a walk of some
//   10^8 files, again past any table this reader opens.
class HetBetLookup {
 public:
  HetBetLookup(const HetBetTables& tables, const ArchiveHeader& header, LookupWork& work)
      : tables_(tables), header_(header), work_(work) {}

  // Why find failed (not_found included).
  const FailureReason& last_failure() const { return failure_; }

  Status find(std::string_view name, uint32_t& block_index, BlockEntry& block) {
    Status status = read_bet_front();
    if (status == Status::ok) status = walk_het(name);
    if (status == Status::ok) status = choose(block_index, block);
    return status;
  }

 private:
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

  // The BET's header, and its flags when they are few.
  Status read_bet_front() {
    Status status = open(tables_.bet, work_.bet_passes);
    if (status == Status::ok) status = read_bet_header(window_, bet_, failure_);
    if (status == Status::ok && bet_.flag_count <= kHeldFlags) {
      flags_.assign(bet_.flag_count, 0);
      for (uint32_t i = 0; status == Status::ok && i < bet_.flag_count; ++i) {
        status = window_.word(bet_.flags_at / 4 + i, flags_[i]);
        if (status != Status::ok) window_failed(status);
      }
      flags_held_ = status == Status::ok;
    }
    release(work_.bet_bytes);
    return status;
  }

  // The HET's one pass: header, slots, the marked slots' indexes.
  Status walk_het(std::string_view name) {
    Status status = open(tables_.het, work_.het_passes);
    if (status == Status::ok) status = read_het_header(window_, het_, failure_);
    if (status == Status::ok) {
      hash_ = hash_for(name, het_, bet_);
      status = mark_walk();
    }
    if (status == Status::ok) status = read_indexes();
    release(work_.het_bytes);
    before_home_.clear();
    from_home_.clear();
    return status;
  }

  Status mark_walk() {
    const uint32_t home = static_cast<uint32_t>(hash_.start);
    bool met_empty = false;
    Status status = mark_part(0, home, true, met_empty);
    if (status == Status::ok) status = mark_part(home, het_.slot_count, false, met_empty);
    if (status != Status::ok) return status;
    if (met_empty) {
      // The walk ends before the table's end: the slots before home are never reached.
      before_home_.clear();
      before_home_lost_ = false;
    } else if (before_home_lost_) {
      return walk_too_long();
    }
    return Status::ok;
  }

  Status walk_too_long() { return failed(failure_, Status::corrupt, Check::het_walk_too_long); }

  // Marks the slots [first, end) up to the first empty one (met_empty then
  // says so), in views as wide as the window.
  Status mark_part(uint32_t first, uint32_t end, bool before_home, bool& met_empty) {
    SlotMarks& marks = before_home ? before_home_ : from_home_;
    met_empty = false;
    for (uint32_t next = first; next < end;) {
      // The slots start at any byte: a view of them gives up the misalignment allowance.
      const size_t largest = window_.largest_view() - TableWindow::kMisalignmentAllowance;
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(end - next, largest));
      std::span<const uint8_t> bytes;
      const Status status = window_.view(het_.slots_at + next, count, bytes);
      if (status != Status::ok) return window_failed(status);
      const void* empty = std::memchr(bytes.data(), 0, count);
      const uint32_t taken =
          empty != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(empty) - bytes.data()) : count;
      if (!room_for(taken, before_home)) return before_home ? Status::ok : walk_too_long();
      for (uint32_t i = 0; i < taken; i += 64) {
        const uint32_t n = std::min<uint32_t>(64, taken - i);
        marks.add(equal_bytes(bytes.data() + i, n, hash_.slot_byte), n);
      }
      next += taken;
      if (taken < count) {
        met_empty = true;
        break;
      }
    }
    return Status::ok;
  }

  // Whether `taken` more slots fit in the marks' budget. The part before home
  // gives way to the part from home, which the walk takes first; once it
  // has given way, a walk that wraps is longer than kLongestWalk.
  bool room_for(uint64_t taken, bool before_home) {
    if (before_home) {
      if (before_home_.slots() + taken <= kLongestWalk) return true;
      before_home_.clear();
      before_home_lost_ = true;
      return false;
    }
    if (before_home_.slots() + from_home_.slots() + taken <= kLongestWalk) return true;
    if (before_home_.slots() != 0) {
      before_home_.clear();
      before_home_lost_ = true;
    }
    return from_home_.slots() + taken <= kLongestWalk;
  }

  // The marked slots' indexes lie after every slot, in slot order: the slots
  // before home come first, then those from home.
  Status read_indexes() {
    AscendingBits fields(window_);
    const uint32_t home = static_cast<uint32_t>(hash_.start);
    const uint64_t indexes_at = het_.indexes_at * 8;
    const auto read_part = [&](SlotMarks& marks, uint32_t first_slot, uint32_t first_walk) {
      uint64_t last = UINT64_MAX;  // a run of slots naming one index costs one look-up
      return marks.drain([&](uint32_t k) {
        uint64_t index = 0;
        const uint64_t slot = uint64_t{first_slot} + k;
        const Status status = fields.get(indexes_at + slot * het_.index_stride, het_.index_bits, index);
        if (status != Status::ok) return window_failed(status);
        if (index >= bet_.entry_count || index == last) return Status::ok;
        last = index;
        if (!seen_.note(static_cast<uint32_t>(index), first_walk + k)) {
          return failed(failure_, Status::corrupt, Check::het_walk_too_many_entries);
        }
        return Status::ok;
      });
    };
    const Status status = read_part(before_home_, 0, het_.slot_count - home);
    return status == Status::ok ? read_part(from_home_, home, 0) : status;
  }

  // The BET's second pass over the distinct candidates, then the choice:
  // the first usable match in walk order.
  Status choose(uint32_t& block_index, BlockEntry& block) {
    if (seen_.size() == 0) return not_found();
    const std::vector<uint32_t> walk_order = seen_.take_in_walk_order();
    BatchResolver<Record> records(walk_order);
    Status status = open(tables_.bet, work_.bet_passes);
    if (status == Status::ok) status = read_records(records);
    release(work_.bet_bytes);
    if (status != Status::ok) return status;
    std::vector<uint32_t> named;  // the candidates whose name part is the name's, in walk order
    for (const uint32_t index : walk_order) {
      if (records.find(index)->named) named.push_back(index);
    }
    if (named.empty()) return not_found();
    if (!flags_held_) {
      status = read_match_flags(records, named);
      if (status != Status::ok) return status;
    }
    for (const uint32_t index : named) {
      const Record& r = *records.find(index);
      BlockEntry candidate;
      candidate.offset = r.offset;
      candidate.file_size = r.file_size;
      candidate.stored_size = r.stored_size;
      candidate.flags = flag_of(r.flag_index);
      // A decoy (data outside the file, no file there) is passed over.
      if (!block_is_usable(candidate, header_)) continue;
      block_index = index;
      block = candidate;
      return Status::ok;
    }
    return not_found();
  }

  Status not_found() { return failed(failure_, Status::not_found, Check::no_usable_het_bet_entry); }

  // The records (each field in the order they lie), then the name parts:
  // one forward move, the candidates being in ascending index order.
  Status read_records(BatchResolver<Record>& records) {
    AscendingBits fields(window_);
    const FieldOrder order(bet_);
    const std::vector<uint32_t>& indexes = records.ascending();
    for (size_t i = 0; i < indexes.size(); ++i) {
      const uint64_t record = bet_.records_at * 8 + uint64_t{indexes[i]} * bet_.record_bits;
      uint64_t values[4] = {};
      for (const int f : order.order) {
        const Status status = fields.get(record + bet_.positions[f], bet_.widths[f], values[f]);
        if (status != Status::ok) return window_failed(status);
      }
      // The header keeps the sizes and the flag index to 32 bits.
      records.values()[i] = {values[kBetOffset], static_cast<uint32_t>(values[kBetFileSize]),
                             static_cast<uint32_t>(values[kBetStoredSize]),
                             static_cast<uint32_t>(values[kBetFlagIndex]), false};
    }
    for (size_t i = 0; i < indexes.size(); ++i) {
      uint64_t part = 0;
      const uint64_t at = bet_.name_parts_at * 8 + uint64_t{indexes[i]} * bet_.name_part_stride;
      const Status status = fields.get(at, bet_.name_part_bits, part);
      if (status != Status::ok) return window_failed(status);
      Record& r = records.values()[i];
      r.named = part == hash_.bet_part && r.flag_index < bet_.flag_count;
    }
    return Status::ok;
  }

  // The flags lie before the records: the matches' flags (ascending, each
  // once) take one more pass, only as far as the flags go.
  Status read_match_flags(const BatchResolver<Record>& records, const std::vector<uint32_t>& named) {
    std::vector<uint32_t> flag_indexes;
    for (const uint32_t index : named) flag_indexes.push_back(records.find(index)->flag_index);
    match_flags_ = BatchResolver<uint32_t>(std::move(flag_indexes));
    Status status = open(tables_.bet, work_.bet_passes);
    const std::vector<uint32_t>& ascending = match_flags_.ascending();
    for (size_t i = 0; status == Status::ok && i < ascending.size(); ++i) {
      status = window_.word(bet_.flags_at / 4 + ascending[i], match_flags_.values()[i]);
      if (status != Status::ok) window_failed(status);
    }
    release(work_.bet_bytes);
    return status;
  }

  // The flags of a flag index below the count: held whole, or read for the matches.
  uint32_t flag_of(uint32_t flag_index) const {
    if (flags_held_) return flags_[flag_index];
    const uint32_t* flags = match_flags_.find(flag_index);
    assert(flags != nullptr);  // every match's flags were read
    return *flags;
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
  std::vector<uint32_t> flags_;            // every flag, when held
  BatchResolver<uint32_t> match_flags_;  // the matches' flags, when not held
  bool flags_held_ = false;
  SlotMarks before_home_;  // slots 0 .. the first empty one before home
  SlotMarks from_home_;    // slots home .. the walk's end
  bool before_home_lost_ = false;  // the part before home outgrew the marks' budget
  FirstSeen seen_;
};

}  // namespace

Status find_in_het_bet(const HetBetTables& tables, const ArchiveHeader& header, std::string_view name,
                       uint32_t& block_index, BlockEntry& block, FailureReason& reason, LookupWork* work) {
  LookupWork local;
  HetBetLookup lookup(tables, header, work != nullptr ? *work : local);
  const Status status = lookup.find(name, block_index, block);
  if (status != Status::ok) reason = lookup.last_failure();
  return status;
}

}  // namespace mpq
