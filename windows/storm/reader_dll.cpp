// Our reader as a Storm.dll: the seven operations with the library's calling
// convention (__stdcall on 32-bit), exported by ordinal only (storm.def), so
// this tool's Windows build, and other programs written for that interface,
// can load it.
#include <windows.h>

#include <cstdint>

#include "archive/builtin_library.h"

extern "C" {

uint32_t WINAPI storm_set_locale(uint32_t locale) { return builtin_set_locale(locale); }

int WINAPI storm_open_archive(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive) {
  return builtin_open(archive_name, priority, flags, archive);
}

int WINAPI storm_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope, ArchiveFileHandle* file) {
  return builtin_open_file(archive, file_name, scope, file);
}

uint32_t WINAPI storm_file_size(ArchiveFileHandle file, uint32_t* size_high) {
  return builtin_file_size(file, size_high);
}

int WINAPI storm_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                           void* overlapped) {
  return builtin_read_file(file, buffer, bytes_wanted, bytes_read, overlapped);
}

int WINAPI storm_close_file(ArchiveFileHandle file) { return builtin_close_file(file); }

int WINAPI storm_close_archive(ArchiveHandle archive) { return builtin_close(archive); }

}  // extern "C"
