// SPDX-License-Identifier: MIT
// Finds an archive header in a file (at any multiple of 512 bytes, or where
// a user-data block points) and reads its fields. A candidate counts only if
// its tables fit in the file; later-format fields are used only where they
// make sense, otherwise the archive is read as format 1.
#pragma once

#include <cstdint>

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"

namespace mpq {

// Every shift whose sector size (512 << shift) fits in 32 bits: up to 2 GiB.
// Real archives use 3 to 5, one map 15, network-provider modules 20 for one
// small file. A file's sectors are never longer than the file, so a large
// shift costs nothing by itself (the reader sizes by the real length).
constexpr uint32_t kMaxSectorShift = 22;
static_assert((uint64_t{512} << kMaxSectorShift) <= UINT32_MAX, "a sector size fits in 32 bits");

struct ArchiveHeader {
  uint64_t position = 0;  // file offset of the header; archive offsets count from here
  uint64_t length = 0;    // bytes from the header to the end of the file
  uint32_t format = 1;    // 1 to 4, as the fields in use
  uint32_t sector_size = 0;
  uint64_t hash_table_offset = 0;  // archive-relative
  uint32_t hash_table_entries = 0; // as declared, junk top bits removed
  uint64_t block_table_offset = 0;
  uint32_t block_table_entries = 0;
  uint64_t hi_block_table_offset = 0;  // 0 = none
  uint64_t het_table_offset = 0;       // 0 = none
  uint64_t bet_table_offset = 0;
  uint64_t het_table_stored_size = 0;  // 0 = not given (before format 4)
  uint64_t bet_table_stored_size = 0;

  // How many entries of each table actually lie inside the file.
  uint32_t hash_entries_present() const;
  uint32_t block_entries_present() const;
  bool hi_block_table_present() const;
  bool het_bet_present() const { return het_table_offset != 0 && bet_table_offset != 0; }
};

// Searches source for the first usable archive header. When none is found,
// reason says why the last candidate was refused (or that there was none).
Status find_archive_header(const ArchiveSource& source, ArchiveHeader& header, FailureReason& reason);

// Reads the header at position; corrupt unless it is a usable one, with
// the check that refused it in reason.
Status read_archive_header(const ArchiveSource& source, uint64_t position, ArchiveHeader& header,
                           FailureReason& reason);

}  // namespace mpq
