// SPDX-License-Identifier: MIT
#include "mpq/file_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/byte_order.h"
#include "base/checked.h"
#include "mpq/checksum.h"
#include "mpq/crypto.h"
#include "mpq/table_streams.h"

namespace mpq {
namespace {

constexpr uint32_t kNotLoaded = UINT32_MAX;

bool is_encrypted(const BlockEntry& b) { return (b.flags & kFileEncrypted) != 0; }
bool is_imploded(const BlockEntry& b) { return (b.flags & kFileImploded) != 0; }
bool is_single_unit(const BlockEntry& b) { return (b.flags & kFileSingleUnit) != 0; }
bool has_checksums(const BlockEntry& b) { return (b.flags & kFileSectorChecksums) != 0; }

// A stored value of 0 means "no checksum"; a computed 0 is kept as all ones.
bool checksum_matches(uint32_t stored, std::span<const uint8_t> bytes) {
  if (stored == 0) return true;
  uint32_t computed = sector_adler32(bytes);
  if (computed == 0) computed = 0xFFFFFFFF;
  return computed == stored;
}

}  // namespace

FileReader::FileReader(std::shared_ptr<const Archive> archive, const FileEntry& entry)
    : archive_(std::move(archive)), block_(entry.block) {
  const ArchiveHeader& header = archive_->header();
  data_position_ = header.position + block_.offset;
  sector_size_ = is_single_unit(block_) ? block_.file_size : header.sector_size;
  key_ = file_key(entry.name, static_cast<uint32_t>(block_.offset), block_.file_size,
                  (block_.flags & kFileKeyAdjusted) != 0);
}

Status FileReader::open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                        std::unique_ptr<FileReader>& reader, FailureReason& reason) {
  if (!archive) return failed(reason, Status::corrupt, Check::reader_without_archive);
  if (!block_is_usable(entry.block, archive->header())) return failed(reason, Status::corrupt, Check::block_entry_unusable);
  reader.reset(new FileReader(std::move(archive), entry));
  return Status::ok;
}

Status FileReader::open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                        std::unique_ptr<FileReader>& reader) {
  FailureReason unused;
  return open(std::move(archive), entry, reader, unused);
}

bool FileReader::is_packed() const { return (block_.flags & (kFileImploded | kFileCompressed)) != 0; }

bool FileReader::has_sector_table() const { return is_packed() && !is_single_unit(block_); }

uint32_t FileReader::sector_count() const {
  return static_cast<uint32_t>((uint64_t{block_.file_size} + sector_size_ - 1) / sector_size_);
}

uint32_t FileReader::sector_length(uint32_t index) const {
  const uint64_t start = uint64_t{index} * sector_size_;
  return static_cast<uint32_t>(std::min<uint64_t>(sector_size_, block_.file_size - start));
}

// The checksum sector follows the last data sector; empty means none. It is
// never encrypted, and compressed unless it is exactly one word per sector.
// Either way its words are read through a window as the reads go.
Status FileReader::load_checksums() {
  const uint32_t sectors = sector_count();
  uint32_t begin = 0;
  uint32_t end = 0;
  Status status = sector_table_.extent(sectors, begin, end);
  if (status != Status::ok) return passed_on(failure_, status, sector_table_.last_failure());
  const uint64_t length = end - begin;
  const uint64_t expected = uint64_t{sectors} * 4;
  if (length == 0) return Status::ok;
  if (length > expected) return failed(failure_, Status::corrupt, Check::checksum_sector_too_long);
  if (length == expected) {
    checksum_stream_.reset(new PlainTableStream(archive_->source(), data_position_ + begin, expected, std::nullopt));
  } else {
    status = PackedTableStream::open(archive_->source(), data_position_ + begin, length, std::nullopt, expected,
                                     checksum_stream_, failure_);
    if (status != Status::ok) return status;
  }
  checksum_words_.serve(*checksum_stream_);
  status = checksum_window_.attach(checksum_words_);
  return status == Status::ok ? status : passed_on(failure_, status, checksum_window_.last_failure());
}

Status FileReader::prepare() {
  if (prepared_) return Status::ok;
  if ((block_.flags & kFilePatch) != 0) return failed(failure_, Status::unsupported, Check::patch_file);
  if (is_single_unit(block_) && (is_packed() || is_encrypted(block_))) {
    const Status status = open_unit();
    if (status != Status::ok) return status;
  } else if (has_sector_table()) {
    const uint32_t entries = sector_count() + 1 + (has_checksums(block_) ? 1 : 0);
    const std::optional<uint32_t> key = is_encrypted(block_) ? std::optional<uint32_t>(key_ - 1) : std::nullopt;
    Status status = sector_table_.open(archive_->source(), data_position_, entries, key, block_.stored_size);
    if (status != Status::ok) return passed_on(failure_, status, sector_table_.last_failure());
    if (has_checksums(block_)) status = load_checksums();
    if (status != Status::ok) return status;
  }
  prepared_ = true;
  return Status::ok;
}

// A single unit is compressed exactly when it is stored shorter than it is;
// otherwise its bytes are stored as they are.
Status FileReader::open_unit() {
  unit_.reset(new PackedStream());
  PackedForm form = PackedForm::plain;
  uint64_t stored = block_.file_size;
  if (is_packed() && block_.stored_size < block_.file_size) {
    form = is_imploded(block_) ? PackedForm::imploded : PackedForm::compressed;
    stored = block_.stored_size;
  }
  const std::optional<uint32_t> key = is_encrypted(block_) ? std::optional<uint32_t>(key_) : std::nullopt;
  const Status status = unit_->open(archive_->source(), data_position_, stored, key, form, block_.file_size);
  return status == Status::ok ? status : passed_on(failure_, status, unit_->last_failure());
}

// Where a sector's stored bytes lie, relative to the data, and how many.
Status FileReader::sector_extent(uint32_t index, uint64_t& offset, uint32_t& length) {
  if (has_sector_table()) {
    uint32_t begin = 0;
    uint32_t end = 0;
    const Status status = sector_table_.extent(index, begin, end);
    offset = begin;
    length = end - begin;
    return status == Status::ok ? status : passed_on(failure_, status, sector_table_.last_failure(), index);
  }
  offset = uint64_t{index} * sector_size_;
  length = sector_length(index);
  return Status::ok;
}

Status FileReader::stored_checksum(uint32_t index, uint32_t& checksum) {
  const Status status = checksum_window_.word(index, checksum);
  return status == Status::ok ? status : passed_on(failure_, status, checksum_window_.last_failure(), index);
}

Status FileReader::unpack(uint32_t index, std::span<const uint8_t> packed, std::span<uint8_t> sector) {
  if (checksum_stream_) {
    uint32_t checksum = 0;
    const Status status = stored_checksum(index, checksum);
    if (status != Status::ok) return status;
    if (!checksum_matches(checksum, packed)) return failed(failure_, Status::corrupt, Check::sector_checksum, index);
  }
  if (packed.size() == sector.size()) {
    if (packed.data() != sector.data()) std::memcpy(sector.data(), packed.data(), sector.size());
    return Status::ok;
  }
  const Status status = is_imploded(block_) ? decoder_.explode(packed, sector) : decoder_.decode(packed, sector);
  return status == Status::ok ? status : passed_on(failure_, status, decoder_.last_failure(), index);
}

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
    if (is_encrypted(block_)) decrypt_block(sector_bytes, key_ + index);
    if (is_packed()) {
      const size_t at = static_cast<size_t>(uint64_t{k} * sector_size_);
      status = unpack(index, sector_bytes, out.subspan(at, sector_length(index)));
    }
  }
  return status;
}

// Keeps the digest of the pass the sector stream made (the longer one, for
// a sector already seen), before the stream is opened again.
void FileReader::remember_pass() {
  if (!sector_stream_ || opened_sector_ == kNotLoaded) return;
  const StoredDigest& digest = sector_stream_->digest();
  SeenPass* slot = &seen_[0];
  for (SeenPass& seen : seen_) {
    if (seen.sector == opened_sector_) {
      if (digest.length > seen.digest.length) seen.digest = digest;
      return;
    }
    // Reads go forward: the sector passed longest ago is the one to forget.
    if (seen.sector == kNotLoaded || (slot->sector != kNotLoaded && seen.sector < slot->sector)) slot = &seen;
  }
  *slot = SeenPass{.sector = opened_sector_, .digest = digest};
}

// A sector streams like a single unit: raw when stored at its full length,
// else compressed (a method byte first) or imploded, with the sector's key.
// Its checksum is computed over the stored bytes as the stream reads them
// for decoding, and checked before the read that reaches the sector's end
// returns: one read of each byte, so what is checked is what is decoded.
// (The tool deletes the output of any failed read, so bytes of the sector
// served by earlier reads are not kept either.)
Status FileReader::open_sector_stream(uint32_t index) {
  streamed_sector_ = kNotLoaded;
  remember_pass();
  opened_sector_ = kNotLoaded;
  uint64_t offset = 0;
  uint32_t stored = 0;
  Status status = sector_extent(index, offset, stored);
  if (status != Status::ok) return status;
  const uint32_t length = sector_length(index);
  if (stored > length) return failed(failure_, Status::corrupt, Check::sector_stored_longer, index);
  std::optional<uint32_t> checksum;
  if (checksum_stream_) {
    uint32_t value = 0;
    status = stored_checksum(index, value);
    if (status != Status::ok) return status;
    checksum = value;
  }
  StoredDigest earlier;
  for (const SeenPass& seen : seen_) {
    if (seen.sector == index) earlier = seen.digest;
  }
  PackedForm form = PackedForm::plain;
  if (stored < length) form = is_imploded(block_) ? PackedForm::imploded : PackedForm::compressed;
  const std::optional<uint32_t> key = is_encrypted(block_) ? std::optional<uint32_t>(key_ + index) : std::nullopt;
  if (!sector_stream_) sector_stream_.reset(new PackedStream());
  status = sector_stream_->open(archive_->source(), data_position_ + offset, stored, key, form, length);
  if (status != Status::ok) return passed_on(failure_, status, sector_stream_->last_failure(), index);
  sector_stream_->hold_to(checksum, earlier);
  opened_sector_ = index;
  streamed_sector_ = index;
  return Status::ok;
}

// The next bytes of a streamed sector, from `skip` on. Reads go forward, so
// the stream is where the last one left it, except after a failed read,
// whose retry starts again from its start and passes over what came before.
Status FileReader::read_streamed(uint32_t index, uint32_t skip, std::span<uint8_t> out) {
  Status status = Status::ok;
  if (streamed_sector_ != index || sector_stream_->position() > skip) status = open_sector_stream(index);
  uint8_t passed[4096];
  while (status == Status::ok && sector_stream_->position() < skip) {
    const uint64_t gap = skip - sector_stream_->position();
    status = sector_stream_->read(std::span<uint8_t>(passed, static_cast<size_t>(std::min<uint64_t>(gap, sizeof passed))));
  }
  if (status == Status::ok) status = sector_stream_->read(out);
  if (status != Status::ok && streamed_sector_ == index) {
    streamed_sector_ = kNotLoaded;
    return passed_on(failure_, status, sector_stream_->last_failure(), index);
  }
  return status;
}

Status FileReader::read_sectors(std::span<uint8_t> out) {
  uint64_t position = position_;
  size_t done = 0;
  while (done < out.size()) {
    const uint32_t index = static_cast<uint32_t>(position / sector_size_);
    const uint32_t length = sector_length(index);
    const uint32_t skip = static_cast<uint32_t>(position - uint64_t{index} * sector_size_);
    size_t take = std::min<size_t>(length - skip, out.size() - done);
    const bool whole = skip == 0 && take == length;
    Status status = Status::ok;
    if (whole && (!is_packed() || length <= kLargestWholeSector)) {
      const uint64_t room = out.size() - done;
      SectorRun run;
      if (is_packed()) status = plan_packed_run(index, room, run);
      else run = plan_stored_run(index, room);
      if (status == Status::ok) status = read_run(run, out.subspan(done, static_cast<size_t>(run.output)));
      take = static_cast<size_t>(run.output);
    } else {
      status = read_streamed(index, skip, out.subspan(done, take));
    }
    if (status != Status::ok) return status;
    done += take;
    position += take;
  }
  return Status::ok;
}

Status FileReader::read(std::span<uint8_t> out, size_t& delivered) {
  delivered = 0;
  // An empty file has no data, not even a sector table.
  if (position_ >= block_.file_size) return Status::ok;
  Status status = prepare();
  if (status != Status::ok) return status;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(out.size(), block_.file_size - position_));
  const std::span<uint8_t> piece = out.first(wanted);
  // Plain stored data needs no sectors: one positioned read.
  const bool plain = !is_packed() && !is_encrypted(block_);
  if (unit_) {
    status = unit_->read(piece);
    if (status != Status::ok) passed_on(failure_, status, unit_->last_failure());
  } else if (plain) {
    status = archive_->source().read_at(data_position_ + position_, piece);
    if (status != Status::ok) failed(failure_, status, Check::file_unreadable);
  } else {
    status = read_sectors(piece);
  }
  if (status != Status::ok) return status;
  position_ += wanted;
  delivered = wanted;
  return Status::ok;
}

}  // namespace mpq
