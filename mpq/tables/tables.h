// SPDX-License-Identifier: MIT
// The classic hash and block tables, streamed from the archive: a table is
// decrypted from its first entry on, in one pass, in fixed-size pieces, and
// only the entries a lookup asks for are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mpq/common/failure_reason.h"
#include "mpq/common/format.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"
#include "mpq/tables/header.h"

namespace mpq {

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
