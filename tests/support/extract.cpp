// SPDX-License-Identifier: MIT
#include "tests/support/extract.h"

#include "archive/archive_library.h"

namespace mpqtest {

// Copies one archive member into memory through the archive library's C-style calls, and reports
// the first step that failed as a value to_string can print. Whatever was opened is closed again
// on each path, and after a failed read the contents keep the bytes gathered so far. A 10 MiB
// member is asked for as 4, 4 and 2 MiB; a short read is accepted and the rest asked for again,
// but a read of zero bytes counts as failure, or the loop would never end. A count above the
// request is caught before the copy, which could otherwise run past the buffer.
const char* to_string(Extraction e) {
  switch (e) {
    case Extraction::ok: return "ok";
    case Extraction::archive_not_opened: return "archive not opened";
    case Extraction::file_not_found: return "file not found";
    case Extraction::size_failed: return "size failed";
    case Extraction::read_failed: return "read failed";
    case Extraction::too_many_bytes: return "more bytes than the size";
  }
  return "?";
}

Extraction extract_member(const std::string& archive_path, const std::string& name,
                          std::vector<uint8_t>& contents, uint32_t locale) {
  constexpr uint32_t kChunk = 0x400000;
  contents.clear();
  archive_set_locale(locale);
  ArchiveHandle archive = nullptr;
  if (archive_open(archive_path.c_str(), 0, 0, &archive) == 0) return Extraction::archive_not_opened;
  ArchiveFileHandle file = nullptr;
  Extraction result = Extraction::ok;
  if (archive_open_file(archive, name.c_str(), 0, &file) == 0) {
    result = Extraction::file_not_found;
  } else {
    const uint32_t size = archive_file_size(file, nullptr);
    if (size == kFileSizeFailure) result = Extraction::size_failed;
    std::vector<uint8_t> buffer(kChunk);
    for (uint32_t remaining = size; result == Extraction::ok && remaining != 0;) {
      const uint32_t wanted = remaining < kChunk ? remaining : kChunk;
      uint32_t delivered = 0;
      if (archive_read_file(file, buffer.data(), wanted, &delivered, nullptr) == 0 || delivered == 0) {
        result = Extraction::read_failed;
      } else if (delivered > wanted) {
        result = Extraction::too_many_bytes;
      } else {
        contents.insert(contents.end(), buffer.begin(), buffer.begin() + delivered);
        remaining -= delivered;
      }
    }
    archive_close_file(file);
  }
  archive_close(archive);
  return result;
}

}  // namespace mpqtest
