// SPDX-License-Identifier: MIT
// Sector runs: the whole sectors a read's piece holds, taken together so one
// positioned read brings them all in, then decoded one after another, each
// into its place in the piece. The sectors that are not whole stream
// (file_reader.cpp).
#include <algorithm>
#include <cassert>
#include <optional>

#include "base/checked.h"
#include "mpq/common/crypto.h"
#include "mpq/common/source.h"
#include "mpq/file/file_reader.h"

namespace mpq::detail {

// A stored file's sectors lie back to back at their full length, so every
// whole one in the piece is one run. The piece never runs past the file, so
// where it reaches the file's end the short last sector is whole too.
FileReader::SectorRun FileReader::plan_stored_run(uint32_t first, uint64_t room) const {
  const uint64_t start = uint64_t{first} * sector_size_;
  const uint64_t length = start + room == block_.file_size ? room : room - room % sector_size_;
  const uint64_t count = (length + sector_size_ - 1) / sector_size_;
  return SectorRun{.first = first, .count = static_cast<uint32_t>(count), .offset = start, .stored = length,
                   .output = length, .raw = true};
}

// A packed file's run starts at a whole sector and takes on the ones after
// it while they are whole in the piece and of the same kind; the table's
// ascending offsets make their stored bytes follow one another.
Status FileReader::plan_packed_run(uint32_t first, uint64_t room, SectorRun& run) {
  uint64_t offset = 0;
  uint32_t stored = 0;
  const Status status = sector_extent(first, offset, stored);
  if (status != Status::ok) return status;
  const uint32_t length = sector_length(first);
  if (stored > length) return failed(failure_, Status::corrupt, Check::sector_stored_longer, first);
  run = SectorRun{.first = first, .count = 1, .offset = offset, .stored = stored, .output = length,
                  .raw = stored == length};
  run_ends_[0] = stored;
  while (run.count < kLargestRunSectors && grow_run(run, room)) {}
  return Status::ok;
}

// Adds the sector after the run to it when that one can join; false when not.
// One that fails a check, or lies past the archive's end, starts a run of
// its own, so it fails with its own reason after those before it are read.
bool FileReader::grow_run(SectorRun& run, uint64_t room) {
  const uint32_t index = run.first + run.count;
  if (index >= sector_count()) return false;
  const uint32_t length = sector_length(index);
  if (length > room - run.output) return false;
  uint64_t offset = 0;
  uint32_t stored = 0;
  if (sector_extent(index, offset, stored) != Status::ok || stored > length) return false;
  if ((stored == length) != run.raw) return false;
  if (!run.raw && run.stored + stored > kLargestRun) return false;
  if (!base::fits_within(data_position_ + offset, stored, archive_->source().size())) return false;
  assert(offset == run.offset + run.stored);
  run.stored += stored;
  run.output += length;
  run_ends_[run.count++] = static_cast<uint32_t>(run.stored);
  return true;
}

// The stored bytes of the run's k-th sector within those of the run.
std::span<uint8_t> FileReader::stored_sector(const SectorRun& run, std::span<uint8_t> stored, uint32_t k) const {
  if (run.raw) {
    const uint64_t begin = uint64_t{k} * sector_size_;
    return stored.subspan(static_cast<size_t>(begin), sector_length(run.first + k));
  }
  const uint32_t begin = k == 0 ? 0 : run_ends_[k - 1];
  return stored.subspan(begin, run_ends_[k] - begin);
}

// One positioned read for the whole run, raw sectors straight into out,
// packed ones into the buffer; then each sector is decrypted with its own
// key, checked and decoded into its place in out, one after another.
Status FileReader::read_run(const SectorRun& run, std::span<uint8_t> out) {
  if (!run.raw) packed_.reserve(std::max<uint64_t>(run.stored, std::min<uint64_t>(kLargestRun, block_.stored_size)));
  const std::span<uint8_t> stored = run.raw ? out : packed_.first(static_cast<size_t>(run.stored));
  Status status = archive_->source().read_at(data_position_ + run.offset, stored);
  if (status != Status::ok) return failed(failure_, status, Check::sector_unreadable, run.first);
  for (uint32_t k = 0; k < run.count && status == Status::ok; ++k) {
    const uint32_t index = run.first + k;
    const std::span<uint8_t> sector_bytes = stored_sector(run, stored, k);
    if (const std::optional<uint32_t> key = sector_key(index)) decrypt_block(sector_bytes, *key);
    if (is_packed()) {
      const size_t at = static_cast<size_t>(uint64_t{k} * sector_size_);
      status = unpack(index, sector_bytes, out.subspan(at, sector_length(index)));
    }
  }
  return status;
}

}  // namespace mpq::detail
