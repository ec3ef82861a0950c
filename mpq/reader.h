// SPDX-License-Identifier: MIT
// The reader's public face: open an archive, find a file in it by name, read
// the file in pieces. What lies behind (header, tables, sectors, codecs)
// stays behind: this header pulls in only the outcomes and the format's
// constants, so a change to the reader's insides rebuilds no caller.
//
// Failure: every call returns a Status; running out of memory throws
// std::bad_alloc (mpq/common/status.h). Why a call failed (which check, at which
// sector) is a FailureReason (mpq/common/failure_reason.h), for tests and fuzz
// messages, never for the console.
//
// An Archive is immutable once open and may be shared by the files read
// from it; a FileReader holds a share of its archive and is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mpq/common/format.h"
#include "mpq/common/status.h"

namespace mpq {

class ArchiveSource;
struct ArchiveHeader;
struct FailureReason;
namespace detail {
class FileReader;
}

struct FileEntry {
  std::string name;  // the name as stored: '\' separators, whatever form matched
  uint16_t locale = 0;
  uint32_t block_index = 0;
  BlockEntry block;
};

// An open archive: its source and header, and name lookup through the hash
// and block tables or the HET and BET tables. Opening reads only the header;
// each lookup streams the tables through small windows, keeping bounded
// batches of candidates, so its memory is the same whatever they declare.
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
  ~Archive();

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

  // The insides, for the reader's own parts and for tests (mpq/common/source.h,
  // mpq/tables/header.h).
  const ArchiveSource& source() const { return *source_; }
  const ArchiveHeader& header() const { return *header_; }

 private:
  Archive(std::unique_ptr<ArchiveSource> source, const ArchiveHeader& header);
  Status find_exact(std::string_view name, uint16_t locale, FileEntry& entry, FailureReason& reason) const;

  std::unique_ptr<ArchiveSource> source_;
  std::unique_ptr<const ArchiveHeader> header_;
};

// Reads one file of an open archive from a position that advances, in pieces
// of any size, straight into the caller's buffer where whole sectors fit.
// Every buffer is sized by real stored and sector lengths, never by the
// declared sector size. The work is detail::FileReader's (mpq/file/file_reader.h);
// this handle costs one pointer a call.
class FileReader {
 public:
  // Opening fails before there is a reader, so it says why in reason; the
  // form without reason is for callers that only need the status.
  static Status open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                     std::unique_ptr<FileReader>& reader, FailureReason& reason);
  static Status open(std::shared_ptr<const Archive> archive, const FileEntry& entry,
                     std::unique_ptr<FileReader>& reader);
  ~FileReader();

  // The longest sector decoded whole: its scratch (packed bytes and two
  // stages of intermediate_cap) stays a few MiB; longer ones stream.
  static constexpr uint32_t kLargestWholeSector = 1u << 20;
  // Consecutive whole sectors come in with one positioned read: the packed
  // ones into a buffer of at most this many stored bytes (or one sector's,
  // when longer), up to kLargestRunSectors of them; raw ones straight into
  // the caller's piece. One read then serves hundreds of typical packed
  // sectors, and a larger buffer reads no faster.
  static constexpr uint32_t kLargestRun = 256u << 10;
  static constexpr uint32_t kLargestRunSectors = 1024;  // 4 KiB of sector ends

  uint32_t size() const;
  uint64_t position() const;

  // Reads up to out.size() bytes at the current position; delivered receives
  // how many were placed at the start of out (0 on failure, and at the end).
  Status read(std::span<uint8_t> out, size_t& delivered);

  // Which check the last failed read failed, and at which sector: for tests
  // and fuzz messages, never for the console.
  const FailureReason& last_failure() const;

 private:
  explicit FileReader(std::unique_ptr<detail::FileReader> reader);
  std::unique_ptr<detail::FileReader> reader_;
};

}  // namespace mpq
