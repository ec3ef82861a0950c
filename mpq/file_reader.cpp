#include "mpq/file_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mpq/crypto.h"

namespace mpq {
namespace {

constexpr uint32_t kNotLoaded = UINT32_MAX;

bool is_encrypted(const BlockEntry& b) { return (b.flags & kFileEncrypted) != 0; }

// What this reader cannot decode yet fails the read, never the open.
bool is_readable_kind(const BlockEntry& b) {
  return (b.flags & (kFileImploded | kFileCompressed | kFilePatch)) == 0;
}

}  // namespace

FileReader::FileReader(std::shared_ptr<const Archive> archive, const FileEntry& entry)
    : archive_(std::move(archive)), block_(entry.block) {
  const ArchiveHeader& header = archive_->header();
  data_position_ = header.position + block_.offset;
  const bool single_unit = (block_.flags & kFileSingleUnit) != 0;
  sector_size_ = single_unit ? block_.file_size : header.sector_size;
  key_ = file_key(entry.name, static_cast<uint32_t>(block_.offset), block_.file_size,
                  (block_.flags & kFileKeyAdjusted) != 0);
}

Status FileReader::open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                        std::unique_ptr<FileReader>& reader) {
  if (!archive || !block_is_usable(entry.block, archive->header())) return Status::corrupt;
  reader.reset(new (std::nothrow) FileReader(std::move(archive), entry));
  return reader ? Status::ok : Status::no_memory;
}

uint32_t FileReader::sector_length(uint32_t index) const {
  const uint64_t start = uint64_t{index} * sector_size_;
  return static_cast<uint32_t>(std::min<uint64_t>(sector_size_, block_.file_size - start));
}

// A stored sector: its bytes as they lie, decrypted with the key plus its index.
Status FileReader::load_sector(uint32_t index, std::span<uint8_t> sector) {
  const Status status = archive_->source().read_at(data_position_ + uint64_t{index} * sector_size_, sector);
  if (status != Status::ok) return status;
  if (is_encrypted(block_)) decrypt_block(sector, key_ + index);
  return Status::ok;
}

Status FileReader::read_sectors(std::span<uint8_t> out) {
  uint64_t position = position_;
  size_t done = 0;
  while (done < out.size()) {
    const uint32_t index = static_cast<uint32_t>(position / sector_size_);
    const uint32_t length = sector_length(index);
    const uint32_t skip = static_cast<uint32_t>(position - uint64_t{index} * sector_size_);
    const size_t take = std::min<size_t>(length - skip, out.size() - done);
    if (skip == 0 && take == length) {
      const Status status = load_sector(index, out.subspan(done, length));
      if (status != Status::ok) return status;
    } else {
      if (scratch_sector_ != index) {
        scratch_sector_ = kNotLoaded;
        scratch_.resize(length);
        const Status status = load_sector(index, scratch_);
        if (status != Status::ok) return status;
        scratch_sector_ = index;
      }
      std::memcpy(out.data() + done, scratch_.data() + skip, take);
    }
    done += take;
    position += take;
  }
  return Status::ok;
}

Status FileReader::read(std::span<uint8_t> out, size_t& delivered) {
  delivered = 0;
  if (!is_readable_kind(block_)) return Status::unsupported;
  if (position_ >= block_.file_size) return Status::ok;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(out.size(), block_.file_size - position_));
  const std::span<uint8_t> piece = out.first(wanted);
  // Plain stored data needs no sectors: one positioned read.
  const Status status = is_encrypted(block_)
                            ? read_sectors(piece)
                            : archive_->source().read_at(data_position_ + position_, piece);
  if (status != Status::ok) return status;
  position_ += wanted;
  delivered = wanted;
  return Status::ok;
}

}  // namespace mpq
