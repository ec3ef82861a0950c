// SPDX-License-Identifier: MIT
#include "mpq/common/repeatable_table_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/checked.h"
#include "codec/libdeflate_decode.h"

namespace mpq {

void RepeatableTableStream::serve(TableStream& inner) {
  inner_ = &inner;
  inner_at_ = kUnknown;
  position_ = 0;
  loaded_ = kUnknown;
  crcs_.clear();
}

Status RepeatableTableStream::rewind() {
  position_ = 0;
  return inner_ != nullptr ? Status::ok : failed(failure_, Status::corrupt, Check::table_read_without_table);
}

Status RepeatableTableStream::skip(uint64_t count, std::span<uint8_t>) {
  if (!base::fits_within(position_, count, size())) return failed(failure_, Status::corrupt, Check::table_skip_past_end);
  position_ += count;
  return Status::ok;
}

// Where the inner stream stands is no longer known: it rewinds next time.
Status RepeatableTableStream::load_failed(Status status) {
  inner_at_ = kUnknown;
  loaded_ = kUnknown;
  return passed_on(failure_, status, inner_->last_failure());
}

// Brings block `block` into block_. The inner stream goes forward from where
// it stands (rewinding when it stands past the block), passing over blocks
// already recorded and reading, and recording, those not yet read: every
// block is recorded at its first read, and held to that at every later one.
Status RepeatableTableStream::load(uint64_t block) {
  const uint64_t target = block * kBlock;
  if (inner_at_ > target) {
    const Status status = inner_->rewind();
    if (status != Status::ok) return load_failed(status);
    inner_at_ = 0;
  }
  for (;;) {
    assert(inner_at_ % kBlock == 0 && inner_at_ <= target);
    const uint64_t at_block = inner_at_ / kBlock;
    if (at_block < block && at_block < crcs_.size()) {
      const uint64_t passed = (std::min<uint64_t>(block, crcs_.size()) - at_block) * kBlock;
      const Status status = inner_->skip(passed, block_);
      if (status != Status::ok) return load_failed(status);
      inner_at_ += passed;
      continue;
    }
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kBlock, size() - inner_at_));
    const Status status = inner_->next(std::span<uint8_t>(block_, length));
    if (status != Status::ok) return load_failed(status);
    inner_at_ += length;
    const uint32_t crc = codec::crc32_after(0, std::span<const uint8_t>(block_, length));
    if (at_block < crcs_.size()) {
      if (crcs_[at_block] != crc) {
        loaded_ = kUnknown;
        return failed(failure_, Status::corrupt, Check::table_bytes_changed);
      }
    } else {
      crcs_.push_back(crc);
    }
    if (at_block == block) {
      loaded_ = block;
      return Status::ok;
    }
  }
}

Status RepeatableTableStream::next(std::span<uint8_t> out) {
  if (inner_ == nullptr || !base::fits_within(position_, out.size(), size())) {
    return failed(failure_, Status::corrupt, Check::table_read_past_end);
  }
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t block = position_ / kBlock;
    if (loaded_ != block) {
      const Status status = load(block);
      if (status != Status::ok) return status;
    }
    const size_t at = static_cast<size_t>(position_ % kBlock);
    const size_t take = std::min(out.size() - done, kBlock - at);
    std::memcpy(out.data() + done, block_ + at, take);
    done += take;
    position_ += take;
  }
  yielded_ += out.size();
  return Status::ok;
}

}  // namespace mpq
