// SPDX-License-Identifier: MIT
// The classic lookup: a name through the hash table to its block entry. The
// hash table is streamed once from its start (decrypted as it goes) and the
// matching entries' blocks are read in batches of bounded size, so memory
// stays the same whatever the tables declare. The HET/BET lookup
// (het_bet_lookup.h) is its counterpart for archives without these tables.
#pragma once

#include <cstdint>
#include <string_view>

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"
#include "mpq/tables/header.h"
#include "mpq/tables/tables.h"

namespace mpq {

// Looks a name up, preferring the given locale, then the neutral one, then
// any; on success found_locale, block_index and block describe the entry
// chosen. An entry whose block is unusable (block_is_usable) is passed over.
// reason receives why the lookup failed (not_found included).
Status find_in_hash_table(const ArchiveSource& source, const ArchiveHeader& header, std::string_view name,
                          uint16_t locale, uint16_t& found_locale, uint32_t& block_index, BlockEntry& block,
                          FailureReason& reason);

}  // namespace mpq
