// SPDX-License-Identifier: MIT
// A table stream whose every pass yields the bytes its first pass did, or
// fails: a table checked whole when it was opened (the sector table) or read
// again after its window moved on is not read as other bytes the second
// time, whatever happens to the archive in between. The inner stream's
// bytes are handed out a block at a time, each block only once its CRC-32
// matches the one its first read had. Memory: one block, and 4 bytes per
// block of the table read so far (1/1024 of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mpq/common/status.h"
#include "mpq/common/table_window.h"

namespace mpq {

class RepeatableTableStream final : public TableStream {
 public:
  static constexpr size_t kBlock = 4096;

  // Serves `inner` (which outlives this use of it) from its start, forgetting
  // any table served before.
  void serve(TableStream& inner);
  uint64_t size() const override { return inner_ != nullptr ? inner_->size() : 0; }
  Status rewind() override;
  Status next(std::span<uint8_t> out) override;
  Status skip(uint64_t count, std::span<uint8_t> scratch) override;

 private:
  Status load(uint64_t block);
  Status load_failed(Status status);

  static constexpr uint64_t kUnknown = UINT64_MAX;
  TableStream* inner_ = nullptr;
  uint64_t inner_at_ = 0;         // where the inner stream stands: a block boundary, or kUnknown
  uint64_t position_ = 0;         // the next byte this stream yields
  uint64_t loaded_ = kUnknown;    // the block in block_
  std::vector<uint32_t> crcs_;    // blocks 0 .. crcs_.size() - 1 as first read
  uint8_t block_[kBlock] = {};
};

}  // namespace mpq
