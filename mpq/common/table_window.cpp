// SPDX-License-Identifier: MIT
#include "mpq/common/table_window.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/byte_order.h"
#include "base/checked.h"

namespace mpq {

Status TableStream::skip(uint64_t count, std::span<uint8_t> scratch) {
  // Whole words per piece, so a decrypting stream stays in step.
  const size_t piece = scratch.size() & ~size_t{3};
  if (piece == 0 && count != 0) return failed(failure_, Status::corrupt, Check::table_skip_without_scratch);
  while (count > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(piece, count));
    const Status status = next(scratch.first(take));
    if (status != Status::ok) return status;
    count -= take;
  }
  return Status::ok;
}

TableWindow::TableWindow(size_t capacity) : largest_capacity_(std::max(capacity, kSmallestCapacity)) {}

Status TableWindow::attach(TableStream& stream) {
  // A small table needs no more than itself (and the word rounding).
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(largest_capacity_, stream.size() + kSmallestCapacity));
  if (wanted != capacity_) {
    buffer_.reset();
    capacity_ = wanted;
  }
  stream_ = &stream;
  first_ = 0;
  filled_ = 0;
  restart_ = false;
  const Status status = stream_->rewind();
  return status == Status::ok ? status : passed_on(failure_, status, stream_->last_failure());
}

// Moves the window so that it starts at `aligned` (a word boundary) and
// holds as much of the table after it as fits.
Status TableWindow::move_to(uint64_t aligned) {
  if (restart_ || aligned < first_) {
    first_ = 0;
    filled_ = 0;
    const Status status = stream_->rewind();
    if (status != Status::ok) return status;
    restart_ = false;
  }
  if (aligned >= first_ + filled_) {
    const Status status = stream_->skip(aligned - (first_ + filled_), std::span<uint8_t>(buffer_.get(), capacity_));
    first_ = aligned;
    filled_ = 0;
    if (status != Status::ok) return status;
  } else if (aligned > first_) {
    // Keep what is still ahead; the stream goes on after it.
    const size_t drop = static_cast<size_t>(aligned - first_);
    std::memmove(buffer_.get(), buffer_.get() + drop, filled_ - drop);
    first_ = aligned;
    filled_ -= drop;
  }
  const size_t take =
      static_cast<size_t>(std::min<uint64_t>(capacity_ - filled_, stream_->size() - (first_ + filled_)));
  const Status status = stream_->next(std::span<uint8_t>(buffer_.get() + filled_, take));
  if (status == Status::ok) filled_ += take;
  return status;
}

Status TableWindow::refill(uint64_t offset) {
  if (!buffer_) buffer_.reset(new uint8_t[capacity_]);
  const Status status = move_to(offset & ~uint64_t{3});
  if (status != Status::ok) {
    // Where the stream stands is no longer known: start over next time.
    restart_ = true;
    first_ = 0;
    filled_ = 0;
    return passed_on(failure_, status, stream_->last_failure());
  }
  // The window lies on a word boundary and holds no more than its capacity.
  assert(first_ % 4 == 0 && filled_ <= capacity_);
  return status;
}

Status TableWindow::view(uint64_t offset, size_t length, std::span<const uint8_t>& bytes) {
  if (stream_ == nullptr || length > capacity_ - offset % 4 || !base::fits_within(offset, length, stream_->size())) {
    return failed(failure_, Status::corrupt, Check::table_view_outside_window);
  }
  if (offset < first_ || offset - first_ + length > filled_) {
    const Status status = refill(offset);
    if (status != Status::ok) return status;
  }
  // A refill starts at the word below offset and takes as much as fits, at
  // least length + offset % 4 bytes, which the check above allows: the view
  // lies inside what the window holds.
  assert(offset >= first_ && offset - first_ + length <= filled_);
  bytes = std::span<const uint8_t>(buffer_.get() + (offset - first_), length);
  return Status::ok;
}

Status TableWindow::word(uint64_t index, uint32_t& value) {
  std::span<const uint8_t> bytes;
  if (index > UINT64_MAX / 4) return failed(failure_, Status::corrupt, Check::table_word_index_beyond_any_table);
  const Status status = view(index * 4, 4, bytes);
  if (status == Status::ok) value = base::load_u32le(bytes.data());
  return status;
}

Status TableWindow::bits(uint64_t at, uint32_t count, uint64_t& value) {
  value = 0;
  if (count == 0) return Status::ok;
  if (count > 64) return failed(failure_, Status::corrupt, Check::table_bit_field_over_64_bits);
  const uint32_t shift = static_cast<uint32_t>(at % 8);
  const size_t length = (shift + count + 7) / 8;
  assert(length <= 9);  // 7 + 64 bits
  std::span<const uint8_t> bytes;
  const Status status = view(at / 8, length, bytes);
  if (status != Status::ok) return status;
  // Little-endian bits: byte i holds bits 8i .. 8i+7 of the field (before the shift).
  uint64_t low = 0;
  for (size_t i = 0; i < length && i < 8; ++i) low |= uint64_t{bytes[i]} << (8 * i);
  value = low >> shift;
  if (length == 9 && shift != 0) value |= uint64_t{bytes[8]} << (64 - shift);
  if (count < 64) value &= (uint64_t{1} << count) - 1;
  return Status::ok;
}

}  // namespace mpq
