// SPDX-License-Identifier: MIT
#include "mpq/file/sector_table.h"

#include <algorithm>

#include "base/byte_order.h"

namespace mpq {

// Checks a table of 32-bit little-endian offsets and then answers where a sector begins and ends.
// open() walks the entries in pieces as large as the window can show, and extent() reads pairs
// through that same window, so it succeeds only after open() has. A failure leaves its reason in
// failure_.
Status SectorTable::open(const ArchiveSource& source, uint64_t position, uint32_t entries,
                         std::optional<uint32_t> key, uint32_t stored_size) {
  // Stays 0 until every entry has passed, so after a failed open extent() refuses any index.
  entries_ = 0;
  const uint64_t table_bytes = uint64_t{entries} * 4;
  if (entries < 2 || table_bytes > stored_size) {
    return failed(failure_, Status::corrupt, Check::sector_table_size);
  }
  stored_ = PlainTableStream(source, position, table_bytes, key);
  stream_.serve(stored_);
  const Status attached = window_.attach(stream_);
  if (attached != Status::ok) return passed_on(failure_, attached, window_.last_failure());
  // One pass over the whole table checks every entry.
  const uint32_t per_view = static_cast<uint32_t>(window_.largest_view() / 4);
  uint32_t previous = 0;
  for (uint32_t first = 0; first < entries; first += per_view) {
    const uint32_t count = std::min(per_view, entries - first);
    std::span<const uint8_t> bytes;
    const Status status = window_.view(uint64_t{first} * 4, size_t{count} * 4, bytes);
    if (status != Status::ok) return passed_on(failure_, status, window_.last_failure(), first);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t offset = base::load_u32le(&bytes[size_t{i} * 4]);
      if (first + i == 0 && offset < table_bytes) {
        return failed(failure_, Status::corrupt, Check::first_sector_offset_inside_table, 0);
      }
      // Equal neighbours pass and mean an empty sector; a descending pair would make the readers'
      // end - begin wrap. Since entry 0 is not inside the table, this order keeps the later ones
      // out of it too.
      if (offset < previous || offset > stored_size) {
        return failed(failure_, Status::corrupt, Check::sector_offsets_descend, first + i);
      }
      previous = offset;
    }
  }
  entries_ = entries;
  return Status::ok;
}

Status SectorTable::extent(uint32_t index, uint32_t& begin, uint32_t& end) {
  // entries_ is at least 2 once open; written so that no sum can wrap.
  if (entries_ < 2 || index >= entries_ - 1) {
    return failed(failure_, Status::corrupt, Check::sector_index_past_table, index);
  }
  std::span<const uint8_t> bytes;
  // One 8-byte view holds both neighbours: index 3 takes bytes 12 to 19, entries 3 and 4.
  const Status status = window_.view(uint64_t{index} * 4, 8, bytes);
  if (status != Status::ok) return passed_on(failure_, status, window_.last_failure(), index);
  begin = base::load_u32le(bytes.data());
  end = base::load_u32le(bytes.data() + 4);
  return Status::ok;
}

}  // namespace mpq
