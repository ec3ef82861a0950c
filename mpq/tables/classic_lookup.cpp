// SPDX-License-Identifier: MIT
#include "mpq/tables/classic_lookup.h"

#include <cassert>
#include <optional>
#include <span>
#include <vector>

#include "mpq/common/crypto.h"
#include "mpq/tables/batch_resolver.h"

namespace mpq {
namespace {

// A hash entry that matches the name, kept in the lookup's walk order.
struct Candidate {
  uint16_t locale = 0;
  uint32_t block_index = 0;
  BlockEntry block;  // filled once the block table has been read
};

uint32_t start_slot(uint32_t hash, uint32_t table_entries) {
  const bool power_of_two = (table_entries & (table_entries - 1)) == 0;
  return power_of_two ? (hash & (table_entries - 1)) : (hash % table_entries);
}

// Candidates a classic lookup keeps at once: a hash table full of entries
// that match the name is taken in batches of this many, in walk order, so
// memory stays flat (32 bytes a candidate, two batches).
constexpr size_t kBatch = 16384;

// The walk from the start slot visits start .. end of the table, then (only
// when it met no empty entry there, in a table wholly present) 0 .. start - 1;
// it ends at the first empty entry. One pass over the table serves both parts:
// the entries before the start come first in the file, so their candidates
// are kept aside (one batch of them; a second pass finds any more) until the
// walk's first part says whether it wraps. Each batch of candidates is
// matched as it fills: the first usable one of the caller's locale ends the
// lookup; else the first neutral one, else the first usable one, serves.
class ClassicLookup {
 public:
  ClassicLookup(const ArchiveSource& source, const ArchiveHeader& header, std::string_view name, uint16_t locale)
      : source_(source),
        header_(header),
        locale_(locale),
        start_(start_slot(hash_name(name, HashKind::table_index), header_.hash_table_entries)),
        name_a_(hash_name(name, HashKind::name_a)),
        name_b_(hash_name(name, HashKind::name_b)),
        first_empty_before_start_(start_) {}

  Status find(Candidate& chosen) {
    const uint32_t declared = header_.hash_table_entries;
    const uint32_t present = header_.hash_entries_present();
    if (start_ >= present) {
      return failed(failure_, Status::not_found, Check::start_slot_past_hash_entries);
    }
    Status status = walk_hash_table(
        source_, header_, [&](uint32_t first, std::span<const HashEntry> entries) { return visit(first, entries); },
        failure_);
    if (status == Status::ok) status = status_;
    if (status == Status::ok && !done_) status = match(batch_);
    // The walk wraps only when it ran off the end of a table that is wholly present.
    const bool wraps = !walk_ended_ && present == declared;
    if (status == Status::ok && !done_ && wraps) status = match(before_start_);
    if (status == Status::ok && !done_ && wraps && before_start_overflowed_) status = walk_before_start_again();
    if (status != Status::ok) return status;
    const std::optional<Candidate>& best = done_ ? wanted_ : (neutral_ ? neutral_ : other_);
    if (!best) return failed(failure_, Status::not_found, Check::no_usable_hash_entry);
    chosen = *best;
    return Status::ok;
  }

  // Why find failed (not_found included).
  const FailureReason& last_failure() const { return failure_; }

 private:
  bool matches(const HashEntry& e) const { return e.name_a == name_a_ && e.name_b == name_b_; }

  bool visit(uint32_t first, std::span<const HashEntry> entries) {
    // Once an empty slot lies before start, the rest before start needs no look.
    if (first_empty_before_start_ != start_ && first + entries.size() <= start_) return true;
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const uint32_t slot = first + i;
      const HashEntry& e = entries[i];
      const bool empty = e.block_index == kBlockIndexEmpty;
      if (slot < start_) {
        // A wrapped walk stops at the first empty slot: what lies past it is never reached.
        if (first_empty_before_start_ != start_) continue;
        if (empty) {
          first_empty_before_start_ = slot;
        } else if (matches(e)) {
          if (before_start_.size() < kBatch) {
            before_start_.push_back({e.locale, e.block_index, {}});
          } else {
            before_start_overflowed_ = true;
          }
        }
        continue;
      }
      if (empty) {
        walk_ended_ = true;
        return false;
      }
      if (!matches(e)) continue;
      batch_.push_back({e.locale, e.block_index, {}});
      if (batch_.size() < kBatch) continue;
      status_ = match(batch_);
      if (status_ != Status::ok || done_) return false;
    }
    return true;
  }

  // The candidates before the start past the first batch of them, in batches.
  Status walk_before_start_again() {
    uint64_t skipped = 0;
    const uint32_t stop = first_empty_before_start_;  // start when none was empty
    const auto visit_again = [&](uint32_t first, std::span<const HashEntry> entries) {
      for (uint32_t i = 0; i < entries.size() && first + i < stop; ++i) {
        if (!matches(entries[i]) || skipped++ < kBatch) continue;
        batch_.push_back({entries[i].locale, entries[i].block_index, {}});
        if (batch_.size() < kBatch) continue;
        status_ = match(batch_);
        if (status_ != Status::ok || done_) return false;
      }
      return first + entries.size() < stop;
    };
    Status status = walk_hash_table(source_, header_, visit_again, failure_);
    if (status == Status::ok) status = status_;
    if (status == Status::ok && !done_) status = match(batch_);
    return status;
  }

  // Reads the blocks of a batch in one ascending pass and takes its usable
  // candidates in walk order; empties the batch.
  Status match(std::vector<Candidate>& batch) {
    std::vector<uint32_t> indexes;
    const uint32_t blocks_present = header_.block_entries_present();
    for (const Candidate& c : batch) {
      if (c.block_index < blocks_present) indexes.push_back(c.block_index);
    }
    BatchResolver<BlockEntry> blocks(std::move(indexes));
    const Status status = read_block_entries(source_, header_, blocks.ascending(), blocks.values(), failure_);
    if (status != Status::ok) return status;
    assert(blocks.values().size() == blocks.ascending().size());  // one entry an index, in the same order
    for (Candidate& c : batch) {
      const BlockEntry* block = blocks.find(c.block_index);
      if (block == nullptr) continue;  // past the block entries present
      c.block = *block;
      if (!block_is_usable(c.block, header_)) continue;
      if (c.locale == locale_) {
        wanted_ = c;
        done_ = true;
        break;
      }
      if (c.locale == kLocaleNeutral && !neutral_) neutral_ = c;
      if (!other_) other_ = c;
    }
    batch.clear();
    return Status::ok;
  }

  const ArchiveSource& source_;
  const ArchiveHeader& header_;
  const uint16_t locale_;
  const uint32_t start_;
  const uint32_t name_a_;
  const uint32_t name_b_;
  uint32_t first_empty_before_start_;
  bool walk_ended_ = false;
  std::vector<Candidate> batch_;         // of the walk's first part, not yet matched
  std::vector<Candidate> before_start_;  // reached only after wrapping: the first batch of them
  bool before_start_overflowed_ = false;
  Status status_ = Status::ok;  // of a match made during the walk
  FailureReason failure_;
  bool done_ = false;           // a candidate of the caller's locale was found
  std::optional<Candidate> wanted_;
  std::optional<Candidate> neutral_;
  std::optional<Candidate> other_;
};

}  // namespace

Status find_in_hash_table(const ArchiveSource& source, const ArchiveHeader& header, std::string_view name,
                          uint16_t locale, uint16_t& found_locale, uint32_t& block_index, BlockEntry& block,
                          FailureReason& reason) {
  Candidate chosen;
  ClassicLookup lookup(source, header, name, locale);
  const Status status = lookup.find(chosen);
  if (status != Status::ok) return passed_on(reason, status, lookup.last_failure());
  found_locale = chosen.locale;
  block_index = chosen.block_index;
  block = chosen.block;
  return Status::ok;
}

}  // namespace mpq
