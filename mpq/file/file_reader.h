// SPDX-License-Identifier: MIT
// The reader of one file behind mpq::FileReader (mpq/reader.h), from a
// position that advances, in pieces of any size, straight into the caller's
// buffer where whole sectors fit. Consecutive sectors the piece holds whole, of at most kLargestWholeSector
// bytes each, come in with one positioned read and are decoded one after
// another, each in one go (the run's packed bytes and a chain's stages are
// the scratch); any other sector, and a packed or encrypted single unit,
// streams as the reads go (PackedStream), whatever its size. Every buffer is
// sized by real stored and sector lengths, never by the declared sector
// size. Holds a share of its archive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mpq/common/failure_reason.h"
#include "mpq/common/format.h"
#include "mpq/common/packed_stream.h"
#include "mpq/common/repeatable_table_stream.h"
#include "mpq/common/status.h"
#include "mpq/common/table_window.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/file/sector_table.h"
#include "mpq/reader.h"

namespace mpq::detail {

class FileReader {
 public:
  // Opening fails before there is a reader, so it says why in reason; the
  // form without reason is for callers that only need the status.
  static Status open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                     std::unique_ptr<FileReader>& reader, FailureReason& reason);
  static Status open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                     std::unique_ptr<FileReader>& reader);

  // Their reasons stand beside mpq::FileReader's.
  static constexpr uint32_t kLargestWholeSector = mpq::FileReader::kLargestWholeSector;
  static constexpr uint32_t kLargestRun = mpq::FileReader::kLargestRun;
  static constexpr uint32_t kLargestRunSectors = mpq::FileReader::kLargestRunSectors;

  uint32_t size() const { return block_.file_size; }
  uint64_t position() const { return position_; }

  // Reads up to out.size() bytes at the current position; delivered receives
  // how many were placed at the start of out (0 on failure, and at the end).
  Status read(std::span<uint8_t> out, size_t& delivered);

  // Which check the last failed read failed, and at which sector: for tests
  // and fuzz messages, never for the console.
  const FailureReason& last_failure() const { return failure_; }

 private:
  // Sectors first.. first + count - 1, each whole in the piece, whose stored
  // bytes lie back to back from offset (relative to the data), all stored as
  // they are (raw) or all packed.
  struct SectorRun {
    uint32_t first = 0;
    uint32_t count = 0;
    uint64_t offset = 0;
    uint64_t stored = 0;  // stored bytes of the run
    uint64_t output = 0;  // bytes the run delivers
    bool raw = false;
  };

  FileReader(std::shared_ptr<const Archive> archive, const FileEntry& entry);
  bool is_packed() const;
  bool has_sector_table() const;
  uint32_t sector_count() const;
  uint32_t sector_length(uint32_t index) const;
  std::optional<uint32_t> sector_table_key() const;
  std::optional<uint32_t> sector_key(uint32_t index) const;
  Status prepare();
  Status open_unit();
  Status load_checksums();
  Status read_sectors(std::span<uint8_t> out);
  SectorRun plan_stored_run(uint32_t first, uint64_t room) const;
  Status plan_packed_run(uint32_t first, uint64_t room, SectorRun& run);
  bool grow_run(SectorRun& run, uint64_t room);
  std::span<uint8_t> stored_sector(const SectorRun& run, std::span<uint8_t> stored, uint32_t k) const;
  Status read_run(const SectorRun& run, std::span<uint8_t> out);
  Status read_streamed(uint32_t index, uint32_t skip, std::span<uint8_t> out);
  Status open_sector_stream(uint32_t index);
  void remember_pass();
  Status sector_extent(uint32_t index, uint64_t& offset, uint32_t& length);
  Status stored_checksum(uint32_t index, uint32_t& checksum);
  Status unpack(uint32_t index, std::span<const uint8_t> packed, std::span<uint8_t> sector);

  std::shared_ptr<const Archive> archive_;
  BlockEntry block_;
  uint64_t data_position_ = 0;  // file offset of the data
  uint32_t sector_size_ = 0;
  std::optional<uint32_t> key_;  // the file's, when it is encrypted
  uint64_t position_ = 0;
  bool prepared_ = false;
  SectorTable sector_table_;
  // Sector checksums, when the file has them: one word a sector, through a window.
  std::unique_ptr<TableStream> checksum_stream_;
  RepeatableTableStream checksum_words_;  // over checksum_stream_, so a word read again reads the same
  TableWindow checksum_window_;
  ByteBuffer packed_;  // the stored bytes of a packed run, or a window of a streamed sector's
  uint32_t run_ends_[kLargestRunSectors] = {};  // where each sector of a packed run ends, from its start
  SectorDecoder decoder_;
  std::unique_ptr<PackedStream> unit_;  // a single unit that is packed or encrypted
  std::unique_ptr<PackedStream> sector_stream_;  // the sector being streamed
  uint32_t streamed_sector_ = UINT32_MAX;        // its index; none when UINT32_MAX
  uint32_t opened_sector_ = UINT32_MAX;          // the sector sector_stream_ was last opened for, failed or not
  // What the longest pass over each of the last two streamed sectors read of
  // its stored bytes. A read that fails after part of it was served passes
  // over that part again when retried; that pass must read the same bytes,
  // or what it serves after them would not follow from what came before.
  // Two: one read serves the end of one streamed sector and the start of another.
  struct SeenPass {
    uint32_t sector = UINT32_MAX;
    StoredDigest digest;
  };
  SeenPass seen_[2];
  FailureReason failure_;
};

}  // namespace mpq::detail
