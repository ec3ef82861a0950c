// SPDX-License-Identifier: MIT
#include "mpq/common/table_streams.h"

#include "base/checked.h"
#include "mpq/common/packed_stream.h"

namespace mpq {

PlainTableStream::PlainTableStream(const ArchiveSource& source, uint64_t position, uint64_t size,
                                   std::optional<uint32_t> key)
    : source_(&source), position_(position), size_(size), key_(key), decryptor_(key.value_or(0)) {}

Status PlainTableStream::rewind() {
  // The decryptor's state moves on with each word, so returning to byte 0 takes a fresh one along
  // with done_ = 0.
  decryptor_ = Decryptor(key_.value_or(0));
  done_ = 0;
  return Status::ok;
}

Status PlainTableStream::next(std::span<uint8_t> out) {
  if (source_ == nullptr || !base::fits_within(done_, out.size(), size_)) {
    return failed(failure_, Status::corrupt, Check::table_read_past_end);
  }
  // done_ and the decryptor advance only after a successful read, so they stay in step when one
  // fails.
  const Status status = source_->read_at(position_ + done_, out);
  if (status != Status::ok) return failed(failure_, status, Check::table_bytes_unreadable);
  if (key_) decryptor_.run(out);
  done_ += out.size();
  yielded_ += out.size();
  return Status::ok;
}

Status PlainTableStream::skip(uint64_t count, std::span<uint8_t> scratch) {
  if (key_) return TableStream::skip(count, scratch);  // each word's key depends on all before it
  // Without a key nothing is read or added to yielded_: with size_ 100 and done_ 40, a count of 60
  // reaches the end and 61 is corrupt.
  if (!base::fits_within(done_, count, size_)) return failed(failure_, Status::corrupt, Check::table_skip_past_end);
  done_ += count;
  return Status::ok;
}

PackedTableStream::PackedTableStream(const ArchiveSource& source, uint64_t position, uint64_t stored_size,
                                     std::optional<uint32_t> key, uint64_t size)
    : source_(source),
      position_(position),
      stored_size_(stored_size),
      key_(key),
      size_(size),
      stream_(new PackedStream()) {}

// Defaulted here because unique_ptr needs the complete PackedStream to delete it, and the header
// only declares that type.
PackedTableStream::~PackedTableStream() = default;

Status PackedTableStream::open(const ArchiveSource& source, uint64_t position, uint64_t stored_size,
                               std::optional<uint32_t> key, uint64_t size, std::unique_ptr<TableStream>& stream,
                               FailureReason& reason) {
  stream.reset();
  std::unique_ptr<PackedTableStream> made(new PackedTableStream(source, position, stored_size, key, size));
  const Status status = made->rewind();
  // made and its PackedStream are destroyed on this return, so the reason is taken from them
  // first.
  if (status != Status::ok) return passed_on(reason, status, made->stream_->last_failure());
  stream = std::move(made);
  return Status::ok;
}

Status PackedTableStream::rewind() {
  // Reopening the same PackedStream restarts decoding at the first stored byte; size_ is the exact
  // length the output must have.
  const Status status = stream_->open(source_, position_, stored_size_, key_, PackedForm::compressed, size_);
  return status == Status::ok ? status : passed_on(failure_, status, stream_->last_failure());
}

// skip() is not overridden, so bytes passed over are decoded through here into the scratch buffer
// and count in yielded_ too.
Status PackedTableStream::next(std::span<uint8_t> out) {
  const Status status = stream_->read(out);
  if (status != Status::ok) return passed_on(failure_, status, stream_->last_failure());
  yielded_ += out.size();
  return Status::ok;
}

}  // namespace mpq
