// The sector table of a compressed or imploded file, streamed: it is
// encrypted as one block (each word's key depends on all before it), so it
// is decrypted from its start, checked whole in one pass when opened, and
// afterwards only a window of entries is kept, moved as the reads go. Memory
// stays the same whatever the file's size.
#pragma once

#include <cstdint>
#include <vector>

#include "mpq/crypto.h"
#include "mpq/source.h"
#include "mpq/status.h"

namespace mpq {

class SectorTable {
 public:
  // entries: the sector count plus one (plus one more with checksums). The
  // table must fit in the block, its first offset lie past the table, its
  // offsets ascend and none pass stored_size.
  Status open(const ArchiveSource& source, uint64_t position, uint32_t entries, bool encrypted, uint32_t key,
              uint32_t stored_size);

  // Entries index and index + 1: where a sector (or the checksum sector)
  // begins and ends, relative to the file's data.
  Status extent(uint32_t index, uint32_t& begin, uint32_t& end);

 private:
  Status restart();
  Status stream(uint32_t count, std::vector<uint32_t>* keep);

  const ArchiveSource* source_ = nullptr;
  uint64_t position_ = 0;
  uint32_t entries_ = 0;
  bool encrypted_ = false;
  uint32_t key_ = 0;
  Decryptor decryptor_{0};
  uint32_t streamed_ = 0;        // entries taken from the stream so far
  uint32_t window_first_ = 0;    // window_ holds entries window_first_ .. streamed_ - 1
  std::vector<uint32_t> window_;
  std::vector<uint8_t> piece_;
};

}  // namespace mpq
