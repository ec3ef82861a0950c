#include "mpq/sector_table.h"

#include <algorithm>

#include "mpq/byte_order.h"

namespace mpq {
namespace {

constexpr uint32_t kWindowEntries = 1024;  // 4 KiB of table, a sector's worth of 4 MiB of data

}  // namespace

Status SectorTable::restart() {
  decryptor_ = Decryptor(key_);
  streamed_ = 0;
  window_first_ = 0;
  window_.clear();
  return Status::ok;
}

// Takes the next `count` entries from the stream, decrypted; appends them
// to keep when given.
Status SectorTable::stream(uint32_t count, std::vector<uint32_t>* keep) {
  while (count > 0) {
    const uint32_t take = std::min(count, kWindowEntries);
    piece_.resize(size_t{take} * 4);
    const Status status = source_->read_at(position_ + uint64_t{streamed_} * 4, piece_);
    if (status != Status::ok) return status;
    if (encrypted_) decryptor_.run(piece_);
    if (keep != nullptr) {
      for (uint32_t i = 0; i < take; ++i) keep->push_back(load_u32le(&piece_[size_t{i} * 4]));
    }
    streamed_ += take;
    count -= take;
  }
  return Status::ok;
}

Status SectorTable::open(const ArchiveSource& source, uint64_t position, uint32_t entries, bool encrypted,
                         uint32_t key, uint32_t stored_size) {
  source_ = &source;
  position_ = position;
  entries_ = entries;
  encrypted_ = encrypted;
  key_ = key;
  const uint64_t table_bytes = uint64_t{entries} * 4;
  if (entries < 2 || table_bytes > stored_size) return Status::corrupt;
  restart();
  // One pass over the whole table checks every entry.
  uint32_t previous = 0;
  for (uint32_t first = 0; first < entries_; first += kWindowEntries) {
    window_.clear();
    window_first_ = streamed_;
    const Status status = stream(std::min(kWindowEntries, entries_ - first), &window_);
    if (status != Status::ok) return status;
    for (size_t i = 0; i < window_.size(); ++i) {
      const uint32_t offset = window_[i];
      if (first + i == 0 && offset < table_bytes) return Status::corrupt;
      if (offset < previous || offset > stored_size) return Status::corrupt;
      previous = offset;
    }
  }
  return Status::ok;
}

Status SectorTable::extent(uint32_t index, uint32_t& begin, uint32_t& end) {
  // entries_ is at least 2 once open; written so that no sum can wrap.
  if (entries_ < 2 || index >= entries_ - 1) return Status::corrupt;
  const uint32_t window_end = window_first_ + static_cast<uint32_t>(window_.size());
  if (index < window_first_ || index + 1 >= window_end) {
    if (index < window_first_ || index > window_end) {
      // Encrypted entries depend on all before them: going back, or far
      // ahead in an unencrypted table, starts the walk again.
      if (index < window_first_ || !encrypted_) restart();
      if (!encrypted_) streamed_ = index;
      Status status = stream(index - streamed_, nullptr);
      if (status != Status::ok) return status;
      window_.clear();
      window_first_ = index;
    } else {
      // Keep what is still ahead of index; the stream continues after it.
      window_.erase(window_.begin(), window_.begin() + (index - window_first_));
      window_first_ = index;
    }
    const Status status = stream(std::min(kWindowEntries, entries_ - streamed_), &window_);
    if (status != Status::ok) return status;
  }
  begin = window_[index - window_first_];
  end = window_[index + 1 - window_first_];
  return Status::ok;
}

}  // namespace mpq
