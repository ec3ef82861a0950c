// SPDX-License-Identifier: MIT
// The HET/BET lookup: a name through the HET table's slots to its BET
// entry, for archives without classic tables. The payloads are streamed one
// at a time, so at most one codec's state (one LZMA dictionary) is live, and
// the candidates are kept in bounded batches: memory stays the same whatever
// the tables declare. The classic lookup (classic_lookup.h) is its
// counterpart.
#pragma once

#include <cstdint>
#include <string_view>

#include "mpq/common/failure_reason.h"
#include "mpq/common/status.h"
#include "mpq/tables/header.h"
#include "mpq/tables/het_bet_tables.h"
#include "mpq/tables/tables.h"

namespace mpq {

// The work one lookup did: streams opened (a pass each, however far it
// went) and bytes they yielded.
struct LookupWork {
  uint32_t het_passes = 0;
  uint32_t bet_passes = 0;
  uint64_t het_bytes = 0;
  uint64_t bet_bytes = 0;
};

// Looks a name up; on success block_index is the BET index and block its
// record. The walk goes from the name's home slot to the first empty slot
// (wrapping, at most the slot count), passing over junk; the first usable
// match in its order serves, an unusable one (block_is_usable against
// header) being skipped as the classic lookup skips it. Passes, whatever
// the tables declare: one over the BET's header (and its flags when few),
// one over the HET, one over the BET's records and name parts, and one
// over its flags when they were not held and a name part matched; each
// stream released before the next is opened (the bounds are derived in
// het_bet_lookup.cpp). A walk longer than 2^26 slots, or naming more than 393216
// distinct BET entries, is refused as corrupt. reason receives why the
// lookup failed (not_found included); work, when given, the passes and bytes.
Status find_in_het_bet(const HetBetTables& tables, const ArchiveHeader& header, std::string_view name,
                       uint32_t& block_index, BlockEntry& block, FailureReason& reason,
                       LookupWork* work = nullptr);

}  // namespace mpq
