// SPDX-License-Identifier: MIT
// The sector table of a compressed or imploded file, streamed through a
// table window: it is encrypted as one block (each word's key depends on all
// before it), so it is decrypted from its start, checked whole in one pass
// when opened, and afterwards read through the window as the reads go,
// each later pass held to the bytes the first one checked.
// Memory stays the same whatever the file's size.
#pragma once

#include <cstdint>
#include <optional>

#include "mpq/common/failure_reason.h"
#include "mpq/common/repeatable_table_stream.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"
#include "mpq/common/table_streams.h"
#include "mpq/common/table_window.h"

namespace mpq {

class SectorTable {
 public:
  // entries: the sector count plus one (plus one more with checksums). The
  // table must fit in the block, its first offset lie past the table, its
  // offsets ascend and none pass stored_size.
  // The key is std::nullopt when the table is stored in the clear.
  Status open(const ArchiveSource& source, uint64_t position, uint32_t entries, std::optional<uint32_t> key,
              uint32_t stored_size);

  // Entries index and index + 1: where a sector (or the checksum sector)
  // begins and ends, relative to the file's data.
  Status extent(uint32_t index, uint32_t& begin, uint32_t& end);
  // Why the last call that failed did (for tests and fuzz messages).
  const FailureReason& last_failure() const { return failure_; }

 private:
  uint32_t entries_ = 0;
  PlainTableStream stored_;
  RepeatableTableStream stream_;  // over stored_
  TableWindow window_;
  FailureReason failure_;
};

}  // namespace mpq
