/*
 * Gives random access to a table that can only be read forwards, through a small sliding buffer. A
 * TableStream yields the table's bytes in order, from plain or encrypted storage or from a packed
 * stream, and starts over on rewind. TableWindow holds the bytes from first_ to first_ + filled_,
 * with the stream standing right after them; word and bits go through view, which refills the
 * window when the range asked for is not in it. Moving ahead is cheap, while moving back before
 * the window rewinds the stream and walks it again.
 */
#include "mpq/table_window.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/checked.h"

namespace mpq {

// Skips by reading and discarding, so scratch is overwritten. A 10-byte scratch gives pieces of 8:
// skipping 20 bytes reads 8, 8 and 4.
Status TableStream::skip(uint64_t count, std::span<uint8_t> scratch) {
  // Whole words per piece, so a decrypting stream stays in step.
  const size_t piece = scratch.size() & ~size_t{3};
  // Under 4 bytes of scratch the piece rounds down to 0 and the loop below would never end.
  if (piece == 0 && count != 0) return failed(failure_, Status::corrupt, "table skip without scratch");
  while (count > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(piece, count));
    const Status status = next(scratch.first(take));
    if (status != Status::ok) return status;
    count -= take;
  }
  return Status::ok;
}

PlainTableStream::PlainTableStream(const ArchiveSource& source, uint64_t position, uint64_t size, bool encrypted,
                                   uint32_t key)
    : source_(&source), position_(position), size_(size), encrypted_(encrypted), key_(key), decryptor_(key) {}

Status PlainTableStream::rewind() {
  // The decryptor's state depends on the words already run, so it must return to the start
  // together with done_.
  decryptor_ = Decryptor(key_);
  done_ = 0;
  return Status::ok;
}

Status PlainTableStream::next(std::span<uint8_t> out) {
  if (source_ == nullptr || !base::fits_within(done_, out.size(), size_)) {
    return failed(failure_, Status::corrupt, "table read past its end");
  }
  const Status status = source_->read_at(position_ + done_, out);
  if (status != Status::ok) return failed(failure_, status, "table bytes outside the archive or unreadable");
  if (encrypted_) decryptor_.run(out);
  done_ += out.size();
  // A running total over all passes: rewind leaves it alone, and a skip that reads nothing adds
  // nothing.
  yielded_ += out.size();
  return Status::ok;
}

Status PlainTableStream::skip(uint64_t count, std::span<uint8_t> scratch) {
  if (encrypted_) return TableStream::skip(count, scratch);  // each word's key depends on all before it
  if (!base::fits_within(done_, count, size_)) return failed(failure_, Status::corrupt, "table skip past its end");
  done_ += count;
  return Status::ok;
}

PackedTableStream::PackedTableStream(const ArchiveSource& source, uint64_t position, uint64_t stored_size,
                                     std::optional<uint32_t> key, uint64_t size)
    : source_(source), position_(position), stored_size_(stored_size), key_(key), size_(size) {
  rewind();
}

Status PackedTableStream::rewind() {
  return stream_.open(source_, position_, stored_size_, key_, PackedForm::compressed, size_);
}

Status PackedTableStream::next(std::span<uint8_t> out) {
  const Status status = stream_.read(out);
  if (status != Status::ok) return passed_on(failure_, status, stream_.last_failure());
  yielded_ += out.size();
  return Status::ok;
}

// Only notes the size wanted; refill allocates the buffer at first use. The stream is kept by
// pointer and must outlive its use here. A 100-byte table gets a window of at most 108 bytes.
void TableWindow::attach(TableStream& stream) {
  // A small table needs no more than itself (and the word rounding).
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(largest_capacity_, stream.size() + 8));
  if (wanted != capacity_) {
    buffer_.reset();
    capacity_ = wanted;
  }
  stream_ = &stream;
  first_ = 0;
  filled_ = 0;
  stream_->rewind();
}

// Moves the window so that it starts at `aligned` (a word boundary) and
// holds as much of the table after it as fits.
Status TableWindow::move_to(uint64_t aligned) {
  if (aligned < first_) {
    const Status status = stream_->rewind();
    first_ = 0;
    filled_ = 0;
    if (status != Status::ok) return status;
  }
  if (aligned >= first_ + filled_) {
    // The window's own buffer serves as scratch, which is fine only because nothing in it is kept
    // on this path.
    const Status status = stream_->skip(aligned - (first_ + filled_), std::span<uint8_t>(buffer_.get(), capacity_));
    first_ = aligned;
    filled_ = 0;
    if (status != Status::ok) return status;
  } else if (aligned > first_) {
    // Keep what is still ahead; the stream goes on after it.
    const size_t drop = static_cast<size_t>(aligned - first_);
    // The kept part may overlap its new place, hence memmove. With a full 16-byte window at 0 and
    // a move to 12, 4 bytes stay and up to 12 more are read behind them.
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
  // Rounds down to a word, so offset 14 starts the window at 12 and skips stay in step with the
  // decryption.
  const Status status = move_to(offset & ~uint64_t{3});
  if (status != Status::ok) {
    // Where the stream stands is no longer known: start over next time.
    passed_on(failure_, status, stream_->last_failure());
    stream_->rewind();
    first_ = 0;
    filled_ = 0;
  }
  return status;
}

Status TableWindow::view(uint64_t offset, size_t length, std::span<const uint8_t>& bytes) {
  // Rounding the start down can use up to 3 bytes of the window, so the longest view shrinks by
  // offset % 4.
  if (stream_ == nullptr || length > capacity_ - offset % 4 || !base::fits_within(offset, length, stream_->size())) {
    return failed(failure_, Status::corrupt, "table view outside the table or wider than the window");
  }
  // The first test keeps the subtraction in the second from wrapping.
  if (offset < first_ || offset - first_ + length > filled_) {
    const Status status = refill(offset);
    if (status != Status::ok) return status;
  }
  // Points into the window, so it holds only until a later call moves the window or attaches
  // another stream.
  bytes = std::span<const uint8_t>(buffer_.get() + (offset - first_), length);
  return Status::ok;
}

Status TableWindow::word(uint64_t index, uint32_t& value) {
  std::span<const uint8_t> bytes;
  // Without this, index * 4 could wrap round to a valid offset.
  if (index > UINT64_MAX / 4) return failed(failure_, Status::corrupt, "table word index beyond any table");
  const Status status = view(index * 4, 4, bytes);
  if (status == Status::ok) value = base::load_u32le(bytes.data());
  return status;
}

Status TableWindow::bits(uint64_t at, uint32_t count, uint64_t& value) {
  value = 0;
  if (count == 0) return Status::ok;
  if (count > 64) return failed(failure_, Status::corrupt, "table bit field wider than 64 bits");
  // For at = 13 and count = 6, shift is 5 and length is 2: bytes 1 and 2 are read, shifted down by
  // 5 and masked to 6 bits.
  const uint32_t shift = static_cast<uint32_t>(at % 8);
  const size_t length = (shift + count + 7) / 8;  // at most 9 bytes
  std::span<const uint8_t> bytes;
  const Status status = view(at / 8, length, bytes);
  if (status != Status::ok) return status;
  // Little-endian bits: byte i holds bits 8i .. 8i+7 of the field (before the shift).
  uint64_t low = 0;
  for (size_t i = 0; i < length && i < 8; ++i) low |= uint64_t{bytes[i]} << (8 * i);
  value = low >> shift;
  // A field of 64 bits at shift 5 spans 9 bytes: the first eight give 59 bits and the ninth fills
  // in from bit 59.
  if (length == 9 && shift != 0) value |= uint64_t{bytes[8]} << (64 - shift);
  // A full 64-bit field skips the mask, as shifting by 64 is undefined.
  if (count < 64) value &= (uint64_t{1} << count) - 1;
  return Status::ok;
}

}  // namespace mpq
