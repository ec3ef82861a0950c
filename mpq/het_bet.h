// The HET (names) and BET (blocks) tables of format 3 and 4 archives, for
// archives without classic tables. Both are read whole (they are compact
// bit-packed tables), decrypted, decompressed where stored shorter, and
// every count, width and position is checked against the payload.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mpq/header.h"
#include "mpq/source.h"
#include "mpq/status.h"
#include "mpq/tables.h"

namespace mpq {

struct HetTable {
  uint32_t entry_count = 0;
  uint32_t slot_count = 0;
  uint32_t name_hash_bits = 0;
  uint32_t index_stride = 0;
  uint32_t index_bits = 0;
  std::vector<uint8_t> slot_bytes;  // slot_count bytes
  std::vector<uint8_t> indexes;     // bit-packed BET indexes
};

struct BetTable {
  uint32_t entry_count = 0;
  uint32_t record_bits = 0;
  uint32_t positions[5] = {};  // offset, file size, stored size, flag index, unknown
  uint32_t widths[5] = {};
  uint32_t name_part_stride = 0;
  uint32_t name_part_bits = 0;
  std::vector<uint32_t> flags;
  std::vector<uint8_t> records;
  std::vector<uint8_t> name_parts;
};

Status parse_het_payload(std::span<const uint8_t> payload, HetTable& het);
Status parse_bet_payload(std::span<const uint8_t> payload, BetTable& bet);

// Reads, decrypts and decompresses the table at an archive-relative offset.
Status load_het_table(const ArchiveSource& source, const ArchiveHeader& header, HetTable& het);
Status load_bet_table(const ArchiveSource& source, const ArchiveHeader& header, BetTable& bet);

// Looks a name up; on success block_index is the BET index and block its record.
Status find_in_het_bet(const HetTable& het, const BetTable& bet, std::string_view name,
                       uint32_t& block_index, BlockEntry& block);

}  // namespace mpq
