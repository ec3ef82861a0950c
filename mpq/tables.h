// SPDX-License-Identifier: MIT
// The classic hash and block tables, streamed from the archive: a table is
// decrypted from its first entry on, in one pass, in fixed-size pieces, and
// only the entries a lookup asks for are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mpq/failure_reason.h"
#include "mpq/header.h"
#include "mpq/source.h"
#include "mpq/status.h"

namespace mpq {

constexpr uint16_t kLocaleNeutral = 0;

constexpr uint32_t kBlockIndexEmpty = 0xFFFFFFFF;
constexpr uint32_t kBlockIndexDeleted = 0xFFFFFFFE;

constexpr uint32_t kFileImploded = 0x00000100;
constexpr uint32_t kFileCompressed = 0x00000200;
constexpr uint32_t kFileEncrypted = 0x00010000;
constexpr uint32_t kFileKeyAdjusted = 0x00020000;
constexpr uint32_t kFilePatch = 0x00100000;
constexpr uint32_t kFileSingleUnit = 0x01000000;
constexpr uint32_t kFileDeleteMarker = 0x02000000;
constexpr uint32_t kFileSectorChecksums = 0x04000000;
constexpr uint32_t kFileExists = 0x80000000;

struct HashEntry {
  uint32_t name_a = 0;
  uint32_t name_b = 0;
  uint16_t locale = 0;
  uint16_t platform = 0;
  uint32_t block_index = kBlockIndexEmpty;
};

struct BlockEntry {
  uint64_t offset = 0;  // archive-relative, hi-block bits included
  uint32_t stored_size = 0;
  uint32_t file_size = 0;
  uint32_t flags = 0;
};

// Calls visit(first, entries) for the entries of the hash table that lie
// inside the file, in order and a piece at a time (entries[i] is slot
// first + i), until visit returns false or the entries run out. On failure
// reason says which check failed.
Status walk_hash_table(const ArchiveSource& source, const ArchiveHeader& header,
                       const std::function<bool(uint32_t, std::span<const HashEntry>)>& visit,
                       FailureReason& reason);

// Reads the block entries at the given indexes (ascending, all below
// header.block_entries_present()) in one pass, with their hi-block bits.
Status read_block_entries(const ArchiveSource& source, const ArchiveHeader& header,
                          const std::vector<uint32_t>& indexes, std::vector<BlockEntry>& entries,
                          FailureReason& reason);

// True when an entry can serve a lookup: it exists, is not a deletion marker,
// and its data lies inside the file.
bool block_is_usable(const BlockEntry& block, const ArchiveHeader& header);

}  // namespace mpq
