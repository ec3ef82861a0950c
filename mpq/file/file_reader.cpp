// SPDX-License-Identifier: MIT
#include "mpq/file/file_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/byte_order.h"
#include "base/checked.h"
#include "mpq/common/checksum.h"
#include "mpq/common/crypto.h"
#include "mpq/common/source.h"
#include "mpq/common/table_streams.h"
#include "mpq/tables/header.h"
#include "mpq/tables/tables.h"

namespace mpq::detail {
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
  if (is_encrypted(block_)) {
    key_ = file_key(entry.name, static_cast<uint32_t>(block_.offset), block_.file_size,
                    (block_.flags & kFileKeyAdjusted) != 0);
  }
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

// An encrypted file's sector table takes the file's key less one; sector i
// (a single unit being sector 0) the key plus i.
std::optional<uint32_t> FileReader::sector_table_key() const {
  return key_ ? std::optional<uint32_t>(*key_ - 1) : std::nullopt;
}

std::optional<uint32_t> FileReader::sector_key(uint32_t index) const {
  return key_ ? std::optional<uint32_t>(*key_ + index) : std::nullopt;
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
    Status status =
        sector_table_.open(archive_->source(), data_position_, entries, sector_table_key(), block_.stored_size);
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
  const Status status =
      unit_->open(archive_->source(), data_position_, stored, sector_key(0), form, block_.file_size);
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
  if (!sector_stream_) sector_stream_.reset(new PackedStream());
  status = sector_stream_->open(archive_->source(), data_position_ + offset, stored, sector_key(index), form, length);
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

}  // namespace mpq::detail
