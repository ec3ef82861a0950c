// SPDX-License-Identifier: MIT
// An open archive: its source and header, and name lookup through the hash
// and block tables or the HET and BET tables. Opening reads only the header;
// each lookup streams the tables through small windows, keeping bounded
// batches of candidates, so its memory is the same whatever they declare.
// An Archive is immutable after opening and may be shared by the files read
// from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mpq/failure_reason.h"
#include "mpq/header.h"
#include "mpq/source.h"
#include "mpq/status.h"
#include "mpq/tables.h"

namespace mpq {

struct FileEntry {
  std::string name;  // the name as stored: '\' separators, whatever form matched
  uint16_t locale = 0;
  uint32_t block_index = 0;
  BlockEntry block;
};

class Archive {
 public:
  // Every call that can fail says why in reason (which check failed, for
  // tests and fuzz messages; the tool never shows it). An archive is shared
  // and const, so it keeps no last failure of its own; each call has a form
  // without reason for callers that only need the status.
  static Status open(const char* path, std::shared_ptr<const Archive>& archive, FailureReason& reason);
  static Status open(std::unique_ptr<ArchiveSource> source, std::shared_ptr<const Archive>& archive,
                     FailureReason& reason);
  static Status open(const char* path, std::shared_ptr<const Archive>& archive);
  static Status open(std::unique_ptr<ArchiveSource> source, std::shared_ptr<const Archive>& archive);

  // Finds a file by name, preferring the given locale, then the neutral one,
  // then any. A name that is not found is tried again in the classic tables
  // with every '/' turned into '\' (when it has a '/'), then with every '\'
  // turned into '/' (when it has a '\'); the HET hash already reads '/' as
  // '\'. The entry carries the name in its stored form, from which the key
  // is made.
  Status find_file(std::string_view name, uint16_t locale, FileEntry& entry, FailureReason& reason) const;
  Status find_file(std::string_view name, uint16_t locale, FileEntry& entry) const;

  // The two lookups behind find_file, without the retries: the classic
  // tables (which serve wherever present) and the HET/BET tables.
  Status find_by_hash_table(std::string_view name, uint16_t locale, FileEntry& entry,
                            FailureReason& reason) const;
  Status find_by_hash_table(std::string_view name, uint16_t locale, FileEntry& entry) const;
  Status find_by_het_bet(std::string_view name, FileEntry& entry, FailureReason& reason) const;
  Status find_by_het_bet(std::string_view name, FileEntry& entry) const;

  const ArchiveSource& source() const { return *source_; }
  const ArchiveHeader& header() const { return header_; }

 private:
  Archive(std::unique_ptr<ArchiveSource> source, const ArchiveHeader& header)
      : source_(std::move(source)), header_(header) {}
  Status find_exact(std::string_view name, uint16_t locale, FileEntry& entry, FailureReason& reason) const;

  std::unique_ptr<ArchiveSource> source_;
  ArchiveHeader header_;
};

}  // namespace mpq
