// SPDX-License-Identifier: MIT
#include "mpq/reader.h"

#include <algorithm>

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/tables/classic_lookup.h"
#include "mpq/tables/header.h"
#include "mpq/tables/het_bet_lookup.h"

namespace mpq {
namespace {

// The name as the archive stores it: '\' between folders. Case needs no
// care, since every hash derived from a name upper-cases it.
std::string stored_form(std::string_view name) {
  std::string stored(name);
  std::replace(stored.begin(), stored.end(), '/', '\\');
  return stored;
}

// The name with '/' between folders, the form some archives store.
std::string slash_form(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed;
}

}  // namespace

Archive::Archive(std::unique_ptr<ArchiveSource> source, const ArchiveHeader& header)
    : source_(std::move(source)), header_(new ArchiveHeader(header)) {}

Archive::~Archive() = default;

Status Archive::open(const char* path, std::shared_ptr<const Archive>& archive, FailureReason& reason) {
  std::unique_ptr<ArchiveSource> source;
  const Status status = FileSource::open(path, source);
  if (status != Status::ok) return failed(reason, status, Check::archive_file_cannot_be_opened);
  return open(std::move(source), archive, reason);
}

Status Archive::open(std::unique_ptr<ArchiveSource> source, std::shared_ptr<const Archive>& archive,
                     FailureReason& reason) {
  if (!source) return failed(reason, Status::not_found, Check::no_archive_source);
  ArchiveHeader header;
  const Status status = find_archive_header(*source, header, reason);
  if (status != Status::ok) return status;
  archive.reset(new Archive(std::move(source), header));
  return Status::ok;
}

Status Archive::open(const char* path, std::shared_ptr<const Archive>& archive) {
  FailureReason unused;
  return open(path, archive, unused);
}

Status Archive::open(std::unique_ptr<ArchiveSource> source, std::shared_ptr<const Archive>& archive) {
  FailureReason unused;
  return open(std::move(source), archive, unused);
}

Status Archive::find_exact(std::string_view name, uint16_t locale, FileEntry& entry, FailureReason& reason) const {
  if (header_->hash_entries_present() == 0) return find_by_het_bet(name, entry, reason);
  return find_by_hash_table(name, locale, entry, reason);
}

Status Archive::find_by_het_bet(std::string_view name, FileEntry& entry, FailureReason& reason) const {
  const HetBetTables tables{
      [this](std::unique_ptr<TableStream>& stream, FailureReason& why) {
        return open_het_stream(*source_, *header_, stream, why);
      },
      [this](std::unique_ptr<TableStream>& stream, FailureReason& why) {
        return open_bet_stream(*source_, *header_, stream, why);
      },
  };
  const Status status = find_in_het_bet(tables, *header_, name, entry.block_index, entry.block, reason);
  if (status != Status::ok) return status;
  // The HET hash matched '/' as '\': the file key must come from the stored name.
  entry.name = stored_form(name);
  entry.locale = kLocaleNeutral;
  return Status::ok;
}

Status Archive::find_by_hash_table(std::string_view name, uint16_t locale, FileEntry& entry,
                                   FailureReason& reason) const {
  const Status status =
      find_in_hash_table(*source_, *header_, name, locale, entry.locale, entry.block_index, entry.block, reason);
  if (status != Status::ok) return status;
  entry.name.assign(name);
  return Status::ok;
}

Status Archive::find_file(std::string_view name, uint16_t locale, FileEntry& entry, FailureReason& reason) const {
  Status status = find_exact(name, locale, entry, reason);
  // The HET lookup has already read '/' as '\'; only the classic one retries.
  if (status != Status::not_found || header_->hash_entries_present() == 0) return status;
  // Typed with '/', stored with '\', as the format has it.
  if (name.find('/') != std::string_view::npos) {
    status = find_exact(stored_form(name), locale, entry, reason);
    if (status != Status::not_found) return status;
  }
  // Typed with '\', stored with '/', as newer map editors save them; the
  // entry keeps the stored name, so an encrypted file gets its key from it.
  if (name.find('\\') != std::string_view::npos) {
    status = find_exact(slash_form(name), locale, entry, reason);
  }
  return status;
}

Status Archive::find_file(std::string_view name, uint16_t locale, FileEntry& entry) const {
  FailureReason unused;
  return find_file(name, locale, entry, unused);
}

Status Archive::find_by_hash_table(std::string_view name, uint16_t locale, FileEntry& entry) const {
  FailureReason unused;
  return find_by_hash_table(name, locale, entry, unused);
}

Status Archive::find_by_het_bet(std::string_view name, FileEntry& entry) const {
  FailureReason unused;
  return find_by_het_bet(name, entry, unused);
}

}  // namespace mpq
