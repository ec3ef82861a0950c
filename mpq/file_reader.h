// Reads one file of an open archive from a position that advances, in pieces
// of any size, straight into the caller's buffer where whole sectors fit.
// A sector the piece holds whole, of at most kLargestWholeSector bytes, is
// decoded in one go (its packed bytes and a chain's stages are the scratch);
// any other sector, and a packed or encrypted single unit, streams as the
// reads go (PackedStream), whatever its size. Every buffer is sized by the
// sector's real length, never by the declared sector size. Holds a share of
// its archive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mpq/archive.h"
#include "mpq/failure_reason.h"
#include "mpq/packed_stream.h"
#include "mpq/sector_decoder.h"
#include "mpq/sector_table.h"
#include "mpq/status.h"
#include "mpq/table_window.h"

namespace mpq {

class FileReader {
 public:
  static Status open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                     std::unique_ptr<FileReader>& reader);

  // The longest sector decoded whole: its scratch (packed bytes and two
  // stages of intermediate_cap) stays a few MiB; longer ones stream.
  static constexpr uint32_t kLargestWholeSector = 1u << 20;

  uint32_t size() const { return block_.file_size; }
  uint64_t position() const { return position_; }

  // Reads up to out.size() bytes at the current position; delivered receives
  // how many were placed at the start of out (0 on failure, and at the end).
  Status read(std::span<uint8_t> out, size_t& delivered);

  // Which check the last failed read failed, and at which sector: for tests
  // and fuzz messages, never for the console.
  const FailureReason& last_failure() const { return failure_; }

 private:
  FileReader(std::shared_ptr<const Archive> archive, const FileEntry& entry);
  bool is_packed() const;
  bool has_sector_table() const;
  uint32_t sector_count() const;
  uint32_t sector_length(uint32_t index) const;
  Status prepare();
  Status open_unit();
  Status load_checksums();
  Status read_sectors(std::span<uint8_t> out);
  Status read_stored_run(uint32_t first, std::span<uint8_t> out);
  Status load_sector(uint32_t index, std::span<uint8_t> sector);
  Status read_streamed(uint32_t index, uint32_t skip, std::span<uint8_t> out);
  Status open_sector_stream(uint32_t index);
  Status check_streamed_checksum(uint32_t index, uint64_t offset, uint32_t length);
  Status sector_extent(uint32_t index, uint64_t& offset, uint32_t& length);
  Status stored_checksum(uint32_t index, uint32_t& checksum);
  Status unpack(uint32_t index, std::span<const uint8_t> packed, std::span<uint8_t> sector);

  std::shared_ptr<const Archive> archive_;
  BlockEntry block_;
  uint64_t data_position_ = 0;  // file offset of the data
  uint32_t sector_size_ = 0;
  uint32_t key_ = 0;
  uint64_t position_ = 0;
  bool prepared_ = false;
  SectorTable sector_table_;
  // Sector checksums, when the file has them: one word a sector, through a window.
  std::unique_ptr<TableStream> checksum_stream_;
  TableWindow checksum_window_;
  ByteBuffer packed_;  // the stored bytes of one sector decoded whole
  SectorDecoder decoder_;
  std::unique_ptr<PackedStream> unit_;  // a single unit that is packed or encrypted
  std::unique_ptr<PackedStream> sector_stream_;  // the sector being streamed
  uint32_t streamed_sector_ = UINT32_MAX;        // its index; none when UINT32_MAX
  FailureReason failure_;
};

}  // namespace mpq
