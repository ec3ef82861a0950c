// SPDX-License-Identifier: MIT
#include "mpq/common/source.h"

#include <cstring>

#include "base/checked.h"

namespace mpq {

// source is assigned only once the file is open, so a failure leaves it as it was; whatever the
// cause, that failure is not_found.
Status FileSource::open(const char* path, std::unique_ptr<ArchiveSource>& source) {
  std::unique_ptr<FileSource> file(new FileSource());
  if (!open_shared_input(path, file->input_)) return Status::not_found;
  source = std::move(file);
  return Status::ok;
}

FileSource::~FileSource() { close_shared_input(input_); }

// A range outside the file is corrupt, even before any reading; io_error is left for a read that
// fails inside it.
Status FileSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (!base::fits_within(offset, out.size(), input_.size)) return Status::corrupt;
  if (out.empty()) return Status::ok;
  return read_shared_input(input_, offset, out.data(), out.size()) ? Status::ok : Status::io_error;
}

Status MemorySource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (!base::fits_within(offset, out.size(), bytes_.size())) return Status::corrupt;
  // An empty span may have a null data(), which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return Status::ok;
}

}  // namespace mpq
