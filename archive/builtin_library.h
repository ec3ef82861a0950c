// SPDX-License-Identifier: MIT
// The seven operations served by the built-in reader, under names of their
// own and with the library's calling convention, so the dispatch
// (archive_library.cpp) holds them in the same table as a Storm.dll's, and
// our Storm.dll exports these very functions (windows/storm/storm.def).
// Arguments and results as in archive_library.h.
#pragma once

#include <cstdint>

#include "archive/archive_library.h"

// The library's calling convention: __stdcall on 32-bit Windows (which
// 64-bit Windows ignores), the platform's own elsewhere.
#ifdef _WIN32
#define ARCHIVE_CALL __stdcall
#else
#define ARCHIVE_CALL
#endif

// The seven entry points of one implementation.
struct ArchiveOperations {
  uint32_t(ARCHIVE_CALL* set_locale)(uint32_t locale);
  int(ARCHIVE_CALL* open_archive)(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive);
  int(ARCHIVE_CALL* open_file)(ArchiveHandle archive, const char* file_name, uint32_t scope, ArchiveFileHandle* file);
  uint32_t(ARCHIVE_CALL* file_size)(ArchiveFileHandle file, uint32_t* size_high);
  int(ARCHIVE_CALL* read_file)(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                               void* overlapped);
  int(ARCHIVE_CALL* close_file)(ArchiveFileHandle file);
  int(ARCHIVE_CALL* close_archive)(ArchiveHandle archive);
};

// C names, so a module-definition file can export them by ordinal.
extern "C" {
uint32_t ARCHIVE_CALL builtin_set_locale(uint32_t locale);
int ARCHIVE_CALL builtin_open(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive);
int ARCHIVE_CALL builtin_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope,
                                   ArchiveFileHandle* file);
uint32_t ARCHIVE_CALL builtin_file_size(ArchiveFileHandle file, uint32_t* size_high);
int ARCHIVE_CALL builtin_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                                   void* overlapped);
int ARCHIVE_CALL builtin_close_file(ArchiveFileHandle file);
int ARCHIVE_CALL builtin_close(ArchiveHandle archive);
}

inline constexpr ArchiveOperations kBuiltinOperations = {
    builtin_set_locale, builtin_open,       builtin_open_file, builtin_file_size,
    builtin_read_file,  builtin_close_file, builtin_close,
};
