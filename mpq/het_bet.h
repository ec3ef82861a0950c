// SPDX-License-Identifier: MIT
// The HET (names) and BET (blocks) tables of format 3 and 4 archives, for
// archives without classic tables. Like the classic tables they are never
// held whole: a lookup streams each payload through a table window
// (decrypted, and decoded when stored compressed, as the walk goes), one
// stream open at a time, so at most one codec's state (one LZMA dictionary)
// is live. Every count, width and position is checked against the payload
// before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "mpq/failure_reason.h"
#include "mpq/header.h"
#include "mpq/source.h"
#include "mpq/status.h"
#include "mpq/table_window.h"
#include "mpq/tables.h"

namespace mpq {

struct HetHeader {
  uint32_t entry_count = 0;
  uint32_t slot_count = 0;
  uint32_t name_hash_bits = 0;
  uint32_t index_stride = 0;
  uint32_t index_bits = 0;
  uint32_t index_bytes = 0;
  // Where the parts lie in the payload.
  uint64_t slots_at = 0;    // slot_count bytes: a name's top 8 hash bits, 0 = empty
  uint64_t indexes_at = 0;  // index_bytes of bit-packed BET indexes
};

struct BetHeader {
  uint32_t entry_count = 0;
  uint32_t record_bits = 0;
  uint32_t positions[5] = {};  // offset, file size, stored size, flag index, unknown
  uint32_t widths[5] = {};
  uint32_t name_part_stride = 0;
  uint32_t name_part_bits = 0;
  uint32_t name_part_bytes = 0;
  uint32_t flag_count = 0;
  uint64_t flags_at = 0;       // flag_count u32
  uint64_t records_at = 0;     // entry_count bit-packed records
  uint64_t name_parts_at = 0;  // entry_count bit-packed low name-hash parts
};

// Read the fixed fields at the payload's start; corrupt unless every part
// they describe lies inside the payload, with the check that failed in reason.
Status read_het_header(TableWindow& het, HetHeader& header, FailureReason& reason);
Status read_bet_header(TableWindow& bet, BetHeader& header, FailureReason& reason);

// The payload of the table at the header's HET or BET position, as a stream:
// read and decrypted in pieces, decoded in pieces when stored shorter.
Status open_het_stream(const ArchiveSource& source, const ArchiveHeader& header,
                       std::unique_ptr<TableStream>& stream, FailureReason& reason);
Status open_bet_stream(const ArchiveSource& source, const ArchiveHeader& header,
                       std::unique_ptr<TableStream>& stream, FailureReason& reason);

// Opens a fresh stream of one table's payload, from its first byte; says
// why in the reason when it cannot.
using TableOpener = std::function<Status(std::unique_ptr<TableStream>&, FailureReason&)>;

struct HetBetTables {
  TableOpener het;
  TableOpener bet;
};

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
// het_bet.cpp). A walk longer than 2^26 slots, or naming more than 393216
// distinct BET entries, is refused as corrupt. reason receives why the
// lookup failed (not_found included); work, when given, the passes and bytes.
Status find_in_het_bet(const HetBetTables& tables, const ArchiveHeader& header, std::string_view name,
                       uint32_t& block_index, BlockEntry& block, FailureReason& reason,
                       LookupWork* work = nullptr);

}  // namespace mpq
