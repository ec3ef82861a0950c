// SPDX-License-Identifier: MIT
// The seven operations over the built-in reader. Handles are serial numbers
// looked up in a registry, so a null, stale or wrong-kind handle is simply
// not found. Every reader failure becomes the operation's failure result,
// running out of memory included: the reader throws std::bad_alloc for it
// (mpq/common/status.h) and these operations are the only place that catches it.
#include "archive/builtin_library.h"

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string_view>

#include "mpq/reader.h"

namespace {

struct Registry {
  uint16_t locale = 0;
  uintptr_t last_serial = 0;
  std::map<uintptr_t, std::shared_ptr<const mpq::Archive>> archives;
  std::map<uintptr_t, std::unique_ptr<mpq::FileReader>> files;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

bool in_use(const Registry& r, uintptr_t serial) {
  return serial == 0 || r.archives.count(serial) != 0 || r.files.count(serial) != 0;
}

// Handles are never 0 and never reused while in use.
uintptr_t next_serial(Registry& r) {
  do {
    ++r.last_serial;
  } while (in_use(r, r.last_serial));
  return r.last_serial;
}

uintptr_t serial_of(void* handle) { return reinterpret_cast<uintptr_t>(handle); }
void* handle_of(uintptr_t serial) { return reinterpret_cast<void*>(serial); }

mpq::FileReader* find_file(ArchiveFileHandle file) {
  const auto found = registry().files.find(serial_of(file));
  return found == registry().files.end() ? nullptr : found->second.get();
}

}  // namespace

uint32_t ARCHIVE_CALL builtin_set_locale(uint32_t locale) {
  Registry& r = registry();
  const uint32_t previous = r.locale;
  r.locale = static_cast<uint16_t>(locale);
  return previous;
}

// Each operation that can allocate catches std::bad_alloc, and only that.
int ARCHIVE_CALL builtin_open(const char* archive_name, uint32_t /*priority*/, uint32_t /*flags*/,
                              ArchiveHandle* archive) try {
  if (archive_name == nullptr || archive == nullptr) return 0;
  std::shared_ptr<const mpq::Archive> opened;
  if (mpq::Archive::open(archive_name, opened) != mpq::Status::ok) return 0;
  Registry& r = registry();
  const uintptr_t serial = next_serial(r);
  r.archives.emplace(serial, std::move(opened));
  *archive = handle_of(serial);
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

int ARCHIVE_CALL builtin_open_file(ArchiveHandle archive, const char* file_name, uint32_t /*scope*/,
                                   ArchiveFileHandle* file) try {
  if (file_name == nullptr || file == nullptr) return 0;
  Registry& r = registry();
  const auto found = r.archives.find(serial_of(archive));
  if (found == r.archives.end()) return 0;
  mpq::FileEntry entry;
  if (found->second->find_file(file_name, r.locale, entry) != mpq::Status::ok) return 0;
  std::unique_ptr<mpq::FileReader> reader;
  if (mpq::FileReader::open(found->second, entry, reader) != mpq::Status::ok) return 0;
  const uintptr_t serial = next_serial(r);
  r.files.emplace(serial, std::move(reader));
  *file = handle_of(serial);
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

uint32_t ARCHIVE_CALL builtin_file_size(ArchiveFileHandle file, uint32_t* size_high) {
  const mpq::FileReader* reader = find_file(file);
  if (reader == nullptr) return kFileSizeFailure;
  if (size_high != nullptr) *size_high = 0;
  return reader->size();
}

int ARCHIVE_CALL builtin_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted,
                                   uint32_t* bytes_read, void* overlapped) try {
  if (bytes_read != nullptr) *bytes_read = 0;
  mpq::FileReader* reader = find_file(file);
  if (reader == nullptr || overlapped != nullptr) return 0;
  if (buffer == nullptr && bytes_wanted != 0) return 0;
  size_t delivered = 0;
  const std::span<uint8_t> out(static_cast<uint8_t*>(buffer), bytes_wanted);
  if (reader->read(out, delivered) != mpq::Status::ok) return 0;
  if (bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(delivered);
  // Asking for bytes at the end of the file is a failed read.
  return delivered != 0 || bytes_wanted == 0;
} catch (const std::bad_alloc&) {
  return 0;
}

int ARCHIVE_CALL builtin_close_file(ArchiveFileHandle file) {
  return registry().files.erase(serial_of(file)) != 0;
}

int ARCHIVE_CALL builtin_close(ArchiveHandle archive) {
  return registry().archives.erase(serial_of(archive)) != 0;
}
