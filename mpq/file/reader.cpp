// SPDX-License-Identifier: MIT
// mpq::FileReader, the handle: each call is passed to the reader behind it.
#include "mpq/reader.h"

#include "mpq/common/failure_reason.h"
#include "mpq/file/file_reader.h"

namespace mpq {

FileReader::FileReader(std::unique_ptr<detail::FileReader> reader) : reader_(std::move(reader)) {}

// Defined here because destroying the unique_ptr needs detail::FileReader to be a complete type.
FileReader::~FileReader() = default;

Status FileReader::open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                        std::unique_ptr<FileReader>& reader, FailureReason& reason) {
  std::unique_ptr<detail::FileReader> opened;
  const Status status = detail::FileReader::open(std::move(archive), entry, opened, reason);
  // On failure the caller's reader is left as it was; only reason is written.
  if (status != Status::ok) return status;
  reader.reset(new FileReader(std::move(opened)));
  return Status::ok;
}

Status FileReader::open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                        std::unique_ptr<FileReader>& reader) {
  // Dropped on return: after a failed open there is no reader to ask for last_failure().
  FailureReason unused;
  return open(std::move(archive), entry, reader, unused);
}

uint32_t FileReader::size() const { return reader_->size(); }
uint64_t FileReader::position() const { return reader_->position(); }
// A failed read delivers 0 and leaves position() unmoved. At position 900 of a 1000-byte file, a
// 4096-byte out receives 100 bytes, and the next read returns ok with 0.
Status FileReader::read(std::span<uint8_t> out, size_t& delivered) { return reader_->read(out, delivered); }
// A later successful read does not clear this, so it means something only right after a failed
// one.
const FailureReason& FileReader::last_failure() const { return reader_->last_failure(); }

}  // namespace mpq
