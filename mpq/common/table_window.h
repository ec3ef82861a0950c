// SPDX-License-Identifier: MIT
// One window over a table of little-endian words in the archive: the hash
// and block tables, HET slots and BET entries, sector offsets and sector
// checksums. The bytes come from a TableStream, which yields the table from
// its first byte on, in order (reading, decrypting and decompressing as it
// goes: mpq/common/table_streams.h); the window keeps at most its capacity of
// them, so its memory is the same whatever the table declares. Moving back
// restarts the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mpq/common/failure_reason.h"
#include "mpq/common/status.h"

namespace mpq {

class TableStream {
 public:
  virtual ~TableStream() = default;
  // Bytes the table holds; every byte the stream yields lies below this.
  virtual uint64_t size() const = 0;
  // Back to the first byte.
  virtual Status rewind() = 0;
  // The next out.size() bytes; the caller never asks past size().
  virtual Status next(std::span<uint8_t> out) = 0;
  // Passes over count bytes; scratch may be used to read through them.
  virtual Status skip(uint64_t count, std::span<uint8_t> scratch);
  // Why the last call that failed did (for tests and fuzz messages).
  const FailureReason& last_failure() const { return failure_; }
  // Bytes next() has handed out since the stream was made, rewinds and all:
  // the work a reader did on this table, for tests and the fuzz work budget.
  uint64_t yielded() const { return yielded_; }

 protected:
  FailureReason failure_;
  uint64_t yielded_ = 0;
};

class TableWindow {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;
  // What a view at any offset gives up of largest_view(): the window starts
  // on the word boundary below the view, up to 3 bytes before it; a whole
  // word keeps such views' lengths in whole words.
  static constexpr size_t kMisalignmentAllowance = 4;
  // The smallest window: two words, so that any table gets a word-wide view
  // at any offset.
  static constexpr size_t kSmallestCapacity = 8;

  explicit TableWindow(size_t capacity = kDefaultCapacity);
  TableWindow(const TableWindow&) = delete;
  TableWindow& operator=(const TableWindow&) = delete;

  // Serves the given stream from its start (rewinding it); the stream
  // outlives the window's use of it. Fails as the rewind does.
  [[nodiscard]] Status attach(TableStream& stream);
  // Lets go of the stream (before it is destroyed); the buffer stays for the next.
  void detach() { stream_ = nullptr; }
  uint64_t size() const { return stream_ != nullptr ? stream_->size() : 0; }

  // bytes receives [offset, offset + length) of the table; corrupt when that
  // is not inside it or longer than the window holds (largest_view(), less
  // offset % 4). Valid until the next call.
  Status view(uint64_t offset, size_t length, std::span<const uint8_t>& bytes);
  // The little-endian word at byte offset index * 4.
  Status word(uint64_t index, uint32_t& value);
  // `count` bits (at most 64), least significant first, from bit `at`.
  Status bits(uint64_t at, uint32_t count, uint64_t& value);
  // The most bytes one view at a word-aligned offset can ask for; at any
  // offset, kMisalignmentAllowance fewer. Set by attach.
  size_t largest_view() const { return capacity_; }
  // Why the last call that failed did (for tests and fuzz messages).
  const FailureReason& last_failure() const { return failure_; }

 private:
  Status refill(uint64_t offset);
  Status move_to(uint64_t aligned);

  size_t largest_capacity_;
  size_t capacity_ = 0;                // for the attached stream: kSmallestCapacity .. largest_capacity_
  TableStream* stream_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;  // capacity_ bytes, taken at the first view
  uint64_t first_ = 0;                 // table offset of buffer_[0]
  size_t filled_ = 0;                  // the stream stands at first_ + filled_, unless restart_
  bool restart_ = false;               // a refill failed: the stream must rewind before it serves
  FailureReason failure_;
};

}  // namespace mpq
