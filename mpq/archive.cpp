#include "mpq/archive.h"

#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "mpq/crypto.h"
#include "mpq/het_bet.h"

namespace mpq {
namespace {

// A hash entry that matches the name, kept in the lookup's walk order.
struct Candidate {
  uint16_t locale = 0;
  uint32_t block_index = 0;
  BlockEntry block;  // filled once the block table has been read
};

// The name as the archive stores it: '\' between folders. Case needs no
// care, since every hash derived from a name upper-cases it.
std::string stored_form(std::string_view name) {
  std::string stored(name);
  std::replace(stored.begin(), stored.end(), '/', '\\');
  return stored;
}

uint32_t start_slot(uint32_t hash, uint32_t table_entries) {
  const bool power_of_two = (table_entries & (table_entries - 1)) == 0;
  return power_of_two ? (hash & (table_entries - 1)) : (hash % table_entries);
}

// One pass over the hash table finds every entry that the walk from `start`
// would meet before an empty entry (or after visiting every slot). Entries
// past the end of the file count as empty.
Status collect_candidates(const Archive& archive, std::string_view name,
                          std::vector<Candidate>& candidates) {
  const ArchiveHeader& header = archive.header();
  const uint32_t declared = header.hash_table_entries;
  const uint32_t present = header.hash_entries_present();
  const uint32_t start = start_slot(hash_name(name, HashKind::table_index), declared);
  const uint32_t name_a = hash_name(name, HashKind::name_a);
  const uint32_t name_b = hash_name(name, HashKind::name_b);
  if (start >= present) return Status::not_found;

  std::vector<Candidate> before_start;  // slots the walk reaches only after wrapping
  uint32_t first_empty_before_start = start;
  bool walk_ended = false;
  const auto visit = [&](uint32_t first, std::span<const HashEntry> entries) {
    // Once an empty slot lies before start, the rest before start needs no look.
    if (first_empty_before_start != start && first + entries.size() <= start) return true;
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const uint32_t slot = first + i;
      const HashEntry& e = entries[i];
      const bool empty = e.block_index == kBlockIndexEmpty;
      if (slot < start) {
        // A wrapped walk stops at the first empty slot: what lies past it is never reached.
        if (first_empty_before_start != start) continue;
        if (empty) {
          first_empty_before_start = slot;
        } else if (e.name_a == name_a && e.name_b == name_b) {
          before_start.push_back({e.locale, e.block_index, {}});
        }
        continue;
      }
      if (empty) {
        walk_ended = true;
        return false;
      }
      if (e.name_a == name_a && e.name_b == name_b) candidates.push_back({e.locale, e.block_index, {}});
    }
    return true;
  };
  const Status status = walk_hash_table(archive.source(), header, visit);
  if (status != Status::ok) return status;
  // The walk wraps only when it ran off the end of a table that is wholly present.
  if (!walk_ended && present == declared) {
    candidates.insert(candidates.end(), before_start.begin(), before_start.end());
  }
  return Status::ok;
}

// Picks by locale: the caller's, else neutral, else the first other one.
const Candidate* choose(const std::vector<Candidate>& usable, uint16_t locale) {
  const Candidate* neutral = nullptr;
  const Candidate* other = nullptr;
  for (const Candidate& c : usable) {
    if (c.locale == locale) return &c;
    if (c.locale == kLocaleNeutral && neutral == nullptr) neutral = &c;
    if (other == nullptr) other = &c;
  }
  return neutral != nullptr ? neutral : other;
}

}  // namespace

Status Archive::open(const char* path, std::shared_ptr<const Archive>& archive) {
  std::unique_ptr<ArchiveSource> source;
  const Status status = FileSource::open(path, source);
  if (status != Status::ok) return status;
  return open(std::move(source), archive);
}

Status Archive::open(std::unique_ptr<ArchiveSource> source, std::shared_ptr<const Archive>& archive) {
  if (!source) return Status::not_found;
  ArchiveHeader header;
  const Status status = find_archive_header(*source, header);
  if (status != Status::ok) return status;
  Archive* opened = new (std::nothrow) Archive(std::move(source), header);
  if (opened == nullptr) return Status::no_memory;
  archive.reset(opened);
  return Status::ok;
}

Status Archive::find_exact(std::string_view name, uint16_t locale, FileEntry& entry) const {
  if (header_.hash_entries_present() == 0) return find_by_het_bet(name, entry);
  return find_by_hash_table(name, locale, entry);
}

Status Archive::find_by_het_bet(std::string_view name, FileEntry& entry) const {
  std::unique_ptr<TableStream> het_slots;
  std::unique_ptr<TableStream> het_indexes;
  std::unique_ptr<TableStream> bet;
  Status status = open_het_stream(*source_, header_, het_slots);
  if (status == Status::ok) status = open_het_stream(*source_, header_, het_indexes);
  if (status == Status::ok) status = open_bet_stream(*source_, header_, bet);
  if (status != Status::ok) return status;
  status = find_in_het_bet(*het_slots, *het_indexes, *bet, name, entry.block_index, entry.block);
  if (status != Status::ok) return status;
  if (!block_is_usable(entry.block, header_)) return Status::not_found;
  // The HET hash matched '/' as '\': the file key must come from the stored name.
  entry.name = stored_form(name);
  entry.locale = kLocaleNeutral;
  return Status::ok;
}

Status Archive::find_by_hash_table(std::string_view name, uint16_t locale, FileEntry& entry) const {
  std::vector<Candidate> candidates;
  Status status = collect_candidates(*this, name, candidates);
  if (status != Status::ok) return status;

  std::vector<uint32_t> indexes;
  const uint32_t blocks_present = header_.block_entries_present();
  for (const Candidate& c : candidates) {
    if (c.block_index < blocks_present) indexes.push_back(c.block_index);
  }
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::vector<BlockEntry> blocks;
  status = read_block_entries(*source_, header_, indexes, blocks);
  if (status != Status::ok) return status;

  // Unusable entries drop out; the rest keep their walk order.
  std::erase_if(candidates, [&](Candidate& c) {
    const auto found = std::lower_bound(indexes.begin(), indexes.end(), c.block_index);
    if (found == indexes.end() || *found != c.block_index) return true;
    c.block = blocks[static_cast<size_t>(found - indexes.begin())];
    return !block_is_usable(c.block, header_);
  });
  const Candidate* chosen = choose(candidates, locale);
  if (chosen == nullptr) return Status::not_found;
  entry.name.assign(name);
  entry.locale = chosen->locale;
  entry.block_index = chosen->block_index;
  entry.block = chosen->block;
  return Status::ok;
}

Status Archive::find_file(std::string_view name, uint16_t locale, FileEntry& entry) const {
  const Status status = find_exact(name, locale, entry);
  if (status != Status::not_found || name.find('/') == std::string_view::npos) return status;
  // The HET lookup has already read '/' as '\'; only the classic one retries.
  if (header_.hash_entries_present() == 0) return status;
  return find_exact(stored_form(name), locale, entry);
}

}  // namespace mpq
