// SPDX-License-Identifier: MIT
// The HET (names) and BET (blocks) tables of format 3 and 4 archives: their
// envelope, their headers and the streams of their payloads. Like the
// classic tables they are never held whole: a lookup (het_bet_lookup.h)
// streams each payload through a table window (decrypted, and decoded when
// stored compressed, as the walk goes). Every count, width and position is
// checked against the payload before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"
#include "mpq/common/table_window.h"
#include "mpq/tables/header.h"
#include "mpq/tables/tables.h"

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

// The fields of a BET record, as BetHeader's positions and widths index them.
enum BetField : int { kBetOffset = 0, kBetFileSize = 1, kBetStoredSize = 2, kBetFlagIndex = 3 };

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

}  // namespace mpq
