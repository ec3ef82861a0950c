// SPDX-License-Identifier: MIT
#include "mpq/tables/tables.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "base/checked.h"
#include "mpq/common/crypto.h"
#include "mpq/common/field_reader.h"
#include "mpq/common/table_streams.h"
#include "mpq/common/table_window.h"

namespace mpq {
namespace {

constexpr size_t kHighPartWindow = 512;

HashEntry parse_hash_entry(const uint8_t* bytes) {
  FieldReader r(std::span<const uint8_t>(bytes, kTableEntrySize));
  HashEntry e;
  e.name_a = r.u32();
  e.name_b = r.u32();
  e.locale = r.u16();
  e.platform = r.u16();
  e.block_index = r.u32();
  return e;
}

BlockEntry parse_block_entry(const uint8_t* bytes) {
  FieldReader r(std::span<const uint8_t>(bytes, kTableEntrySize));
  BlockEntry e;
  e.offset = r.u32();
  e.stored_size = r.u32();
  e.file_size = r.u32();
  e.flags = r.u32();
  return e;
}

}  // namespace

// A piece at a time, as many entries as one view of the window shows (4096
// in the 64 KiB default), so the caller's visit is one call a piece: one
// call per entry took a quarter of a lookup in a 2^20-entry table.
Status walk_hash_table(const ArchiveSource& source, const ArchiveHeader& header,
                       const std::function<bool(uint32_t, std::span<const HashEntry>)>& visit,
                       FailureReason& reason) {
  const uint32_t entries = header.hash_entries_present();
  PlainTableStream stream(source, header.position + header.hash_table_offset, uint64_t{entries} * kTableEntrySize,
                          kHashTableKey);
  TableWindow window;
  Status status = window.attach(stream);
  if (status != Status::ok) return passed_on(reason, status, window.last_failure());
  // Views at whole entries are word-aligned: each may take all of largest_view().
  const uint32_t per_piece = static_cast<uint32_t>(window.largest_view() / kTableEntrySize);
  assert(per_piece > 0 || entries == 0);
  std::vector<HashEntry> parsed;
  for (uint32_t first = 0; first < entries;) {
    const uint32_t count = std::min(per_piece, entries - first);
    std::span<const uint8_t> piece;
    status = window.view(uint64_t{first} * kTableEntrySize, size_t{count} * kTableEntrySize, piece);
    if (status != Status::ok) return passed_on(reason, status, window.last_failure());
    parsed.resize(count);
    for (size_t i = 0; i < parsed.size(); ++i) parsed[i] = parse_hash_entry(&piece[i * kTableEntrySize]);
    if (!visit(first, parsed)) return Status::ok;
    first += count;
  }
  return Status::ok;
}

Status read_block_entries(const ArchiveSource& source, const ArchiveHeader& header,
                          const std::vector<uint32_t>& indexes, std::vector<BlockEntry>& entries,
                          FailureReason& reason) {
  entries.clear();
  if (indexes.empty()) return Status::ok;
  assert(std::is_sorted(indexes.begin(), indexes.end()));
  if (indexes.back() >= header.block_entries_present()) {
    return failed(reason, Status::corrupt, Check::block_index_past_block_entries);
  }
  entries.reserve(indexes.size());
  PlainTableStream stream(source, header.position + header.block_table_offset,
                          uint64_t{indexes.back() + 1} * kTableEntrySize, kBlockTableKey);
  TableWindow window;
  Status status = window.attach(stream);
  if (status != Status::ok) return passed_on(reason, status, window.last_failure());
  for (const uint32_t index : indexes) {
    std::span<const uint8_t> bytes;
    status = window.view(uint64_t{index} * kTableEntrySize, kTableEntrySize, bytes);
    if (status != Status::ok) return passed_on(reason, status, window.last_failure());
    entries.push_back(parse_block_entry(bytes.data()));
  }
  if (!header.hi_block_table_present()) return Status::ok;
  // Not encrypted: the window moves straight to each index. A small one,
  // since the indexes asked for are usually few and far apart.
  PlainTableStream high_parts(source, header.position + header.hi_block_table_offset,
                              uint64_t{indexes.back() + 1} * kHiBlockEntrySize, std::nullopt);
  TableWindow high_window(kHighPartWindow);
  status = high_window.attach(high_parts);
  if (status != Status::ok) return passed_on(reason, status, high_window.last_failure());
  for (size_t i = 0; i < indexes.size(); ++i) {
    std::span<const uint8_t> high;
    status = high_window.view(uint64_t{indexes[i]} * kHiBlockEntrySize, kHiBlockEntrySize, high);
    if (status != Status::ok) return passed_on(reason, status, high_window.last_failure());
    entries[i].offset |= static_cast<uint64_t>(base::load_u16le(high.data())) << 32;
  }
  return Status::ok;
}

bool block_is_usable(const BlockEntry& block, const ArchiveHeader& header) {
  if ((block.flags & kFileExists) == 0 || (block.flags & kFileDeleteMarker) != 0) return false;
  if (!base::fits_within(block.offset, block.stored_size, header.length)) return false;
  // A file kept as it is occupies its full size, whatever the stored size says.
  const bool packed = (block.flags & (kFileImploded | kFileCompressed)) != 0;
  return packed || base::fits_within(block.offset, block.file_size, header.length);
}

}  // namespace mpq
