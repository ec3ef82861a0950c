// SPDX-License-Identifier: MIT
// A test-only Storm.dll: our reader plus one name that only this library
// knows, vantorel\probe.txt, which opens in every archive. A run that
// extracts that name thus shows that the library served, not the built-in
// reader. Built twice: with all seven ordinals (probe.def) and with one
// missing (probe_incomplete.def), which the tool must not use.
#include <cstdint>
#include <cstring>

#include "archive/builtin_library.h"

namespace {

constexpr char kProbeName[] = "vantorel\\probe.txt";
constexpr char kProbeText[] = "Served by the Storm.dll beside the program.\r\n";
constexpr uint32_t kProbeSize = sizeof kProbeText - 1;

// The one probe file: its handle is this object's address, which the
// reader's serial numbers (small integers) never reach.
struct ProbeFile {
  uint32_t position = 0;
  bool open = false;
};
ProbeFile g_probe;

bool is_probe(ArchiveFileHandle file) { return file == &g_probe && g_probe.open; }

}  // namespace

// The four operations that know the probe file; the other three are the
// reader's own (probe.def).
extern "C" {

int ARCHIVE_CALL probe_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope,
                                 ArchiveFileHandle* file) {
  if (file_name != nullptr && file != nullptr && std::strcmp(file_name, kProbeName) == 0 && !g_probe.open) {
    g_probe = {0, true};
    *file = &g_probe;
    return 1;
  }
  return builtin_open_file(archive, file_name, scope, file);
}

uint32_t ARCHIVE_CALL probe_file_size(ArchiveFileHandle file, uint32_t* size_high) {
  if (!is_probe(file)) return builtin_file_size(file, size_high);
  if (size_high != nullptr) *size_high = 0;
  return kProbeSize;
}

int ARCHIVE_CALL probe_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                                 void* overlapped) {
  if (!is_probe(file)) return builtin_read_file(file, buffer, bytes_wanted, bytes_read, overlapped);
  const uint32_t left = kProbeSize - g_probe.position;
  const uint32_t count = bytes_wanted < left ? bytes_wanted : left;
  if (count != 0) std::memcpy(buffer, kProbeText + g_probe.position, count);
  g_probe.position += count;
  if (bytes_read != nullptr) *bytes_read = count;
  return count != 0 || bytes_wanted == 0;
}

int ARCHIVE_CALL probe_close_file(ArchiveFileHandle file) {
  if (!is_probe(file)) return builtin_close_file(file);
  g_probe.open = false;
  return 1;
}

}  // extern "C"
