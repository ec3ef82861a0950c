/*
 * Reads the classic hash and block tables, decrypting them in pieces so that a table is never held
 * whole. Both kinds of walk share walk_encrypted_pieces, which hands each piece to a visitor that
 * can end the walk early. walk_hash_table passes on parsed entries; read_block_entries collects
 * chosen blocks and adds the high offset bits where the archive has them. Whether a block so read
 * can be used at all is a separate question, answered by block_is_usable.
 */
#include "mpq/tables.h"

#include <algorithm>
#include <array>

#include "mpq/checked.h"
#include "mpq/crypto.h"
#include "mpq/field_reader.h"

namespace mpq {
namespace {

// Both kinds of entry fill it exactly: 4 + 4 + 2 + 2 + 4 bytes for a hash entry, four times 4 for
// a block entry.
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kEntriesPerPiece = 4096;  // 64 KiB of table at a time

// The order of the reads is the stored layout, so the lines cannot be rearranged. bytes must have
// kEntrySize bytes behind it.
HashEntry parse_hash_entry(const uint8_t* bytes) {
  FieldReader r(std::span<const uint8_t>(bytes, kEntrySize));
  HashEntry e;
  e.name_a = r.u32();
  e.name_b = r.u32();
  e.locale = r.u16();
  e.platform = r.u16();
  e.block_index = r.u32();
  return e;
}

BlockEntry parse_block_entry(const uint8_t* bytes) {
  FieldReader r(std::span<const uint8_t>(bytes, kEntrySize));
  BlockEntry e;
  // Only the low 32 bits; read_block_entries adds the rest.
  e.offset = r.u32();
  e.stored_size = r.u32();
  e.file_size = r.u32();
  e.flags = r.u32();
  return e;
}

// Decrypts a table piece by piece; visit(index of the piece's first entry,
// piece bytes) returns false to stop.
template <typename Visit>
Status walk_encrypted_pieces(const ArchiveSource& source, uint64_t file_offset, uint32_t entries,
                             uint32_t key, Visit&& visit) {
  std::vector<uint8_t> piece;
  // One decryptor serves all pieces, as its state carries over from one to the next. So pieces
  // must be read in order from the table's start, even when only a late entry is wanted.
  Decryptor decryptor(key);
  for (uint32_t first = 0; first < entries;) {
    // 10,000 entries come as pieces of 4096, 4096 and 1808.
    const uint32_t count = std::min(kEntriesPerPiece, entries - first);
    piece.resize(static_cast<size_t>(count) * kEntrySize);
    const Status status = source.read_at(file_offset + uint64_t{first} * kEntrySize, piece);
    if (status != Status::ok) return status;
    decryptor.run(piece);
    // Stopping early is also ok, so the status does not tell whether the visitor found what it
    // wanted.
    if (!visit(first, std::span<const uint8_t>(piece))) return Status::ok;
    first += count;
  }
  return Status::ok;
}

// The same, entry by entry: visit(index, entry bytes).
template <typename Visit>
Status walk_encrypted_table(const ArchiveSource& source, uint64_t file_offset, uint32_t entries,
                            uint32_t key, Visit&& visit) {
  return walk_encrypted_pieces(source, file_offset, entries, key, [&](uint32_t first, std::span<const uint8_t> piece) {
    for (size_t i = 0; i < piece.size() / kEntrySize; ++i) {
      if (!visit(first + static_cast<uint32_t>(i), &piece[i * kEntrySize])) return false;
    }
    return true;
  });
}

}  // namespace

// A piece at a time, so the caller's visit is one call per 4096 entries:
// one call per entry took a quarter of a lookup in a 2^20-entry table.
Status walk_hash_table(const ArchiveSource& source, const ArchiveHeader& header,
                       const std::function<bool(uint32_t, std::span<const HashEntry>)>& visit) {
  std::vector<HashEntry> parsed;
  return walk_encrypted_pieces(source, header.position + header.hash_table_offset,
                               header.hash_entries_present(), kHashTableKey,
                               [&](uint32_t first, std::span<const uint8_t> piece) {
                                 parsed.resize(piece.size() / kEntrySize);
                                 for (size_t i = 0; i < parsed.size(); ++i) {
                                   parsed[i] = parse_hash_entry(&piece[i * kEntrySize]);
                                 }
                                 // parsed is refilled for the next piece, so the visitor must copy
                                 // any entry it wants to keep.
                                 return visit(first, parsed);
                               });
}

// indexes must ascend; duplicates are allowed, and entries come out in the same order. For {3, 3,
// 7} the walk decrypts entries 0 to 7, adds entry 3 twice and entry 7 once, then stops.
Status read_block_entries(const ArchiveSource& source, const ArchiveHeader& header,
                          const std::vector<uint32_t>& indexes, std::vector<BlockEntry>& entries) {
  entries.clear();
  if (indexes.empty()) return Status::ok;
  const uint32_t last = indexes.back();
  // With ascending indexes, checking the last covers them all, and it keeps last + 1 from
  // wrapping.
  if (last >= header.block_entries_present()) return Status::corrupt;
  entries.reserve(indexes.size());
  size_t next = 0;
  Status status = walk_encrypted_table(
      source, header.position + header.block_table_offset, last + 1, kBlockTableKey,
      [&](uint32_t index, const uint8_t* bytes) {
        while (next < indexes.size() && indexes[next] == index) {
          entries.push_back(parse_block_entry(bytes));
          ++next;
        }
        return next < indexes.size();
      });
  if (status != Status::ok) return status;
  // An index out of order is never met by the walk, which leaves entries short: {7, 3} ends here.
  if (entries.size() != indexes.size()) return Status::corrupt;
  if (!header.hi_block_table_present()) return Status::ok;
  for (size_t i = 0; i < indexes.size(); ++i) {
    // The high parts are 16 bits each and are read without decryption, one small read per wanted
    // block. A high part of 1 and a low part of 0x200 make the offset 0x100000200.
    std::array<uint8_t, 2> high{};
    status = source.read_at(header.position + header.hi_block_table_offset + uint64_t{2} * indexes[i], high);
    if (status != Status::ok) return status;
    entries[i].offset |= static_cast<uint64_t>(load_u16le(high.data())) << 32;
  }
  return Status::ok;
}

bool block_is_usable(const BlockEntry& block, const ArchiveHeader& header) {
  if ((block.flags & kFileExists) == 0 || (block.flags & kFileDeleteMarker) != 0) return false;
  if (!fits_within(block.offset, block.stored_size, header.length)) return false;
  // A file kept as it is occupies its full size, whatever the stored size says.
  const bool packed = (block.flags & (kFileImploded | kFileCompressed)) != 0;
  // In an archive of length 1000, a block at 900 with stored size 50 and file size 200 is usable
  // when packed, but not when kept as it is, since it would run to 1100.
  return packed || fits_within(block.offset, block.file_size, header.length);
}

}  // namespace mpq
