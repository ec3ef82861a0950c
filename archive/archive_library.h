// SPDX-License-Identifier: MIT
// The seven archive operations the tool uses, known by their ordinals.
// Results follow the library's convention: nonzero for success, zero for
// failure, and 0xFFFFFFFF for a failed size query. Handles are opaque; a
// null, stale or wrong-kind handle gives the failure result, and so does
// running out of memory: nothing here throws. Not thread-safe beyond a single caller thread at a time.
#pragma once

#include <cstdint>

using ArchiveHandle = void*;
using ArchiveFileHandle = void*;

constexpr uint32_t kOrdinalCloseArchive = 252;
constexpr uint32_t kOrdinalCloseFile = 253;
constexpr uint32_t kOrdinalFileSize = 265;
constexpr uint32_t kOrdinalOpenArchive = 266;
constexpr uint32_t kOrdinalOpenFile = 268;
constexpr uint32_t kOrdinalReadFile = 269;
constexpr uint32_t kOrdinalSetLocale = 272;

constexpr uint32_t kFileSizeFailure = 0xFFFFFFFF;

// 272: sets the locale preferred by later file lookups; returns the old one.
uint32_t archive_set_locale(uint32_t locale);

// 266: opens the archive at path. priority and flags are accepted and unused.
int archive_open(const char* archive_name, uint32_t priority, uint32_t flags,
                 ArchiveHandle* archive);

// 268: opens a file in an open archive. scope is accepted and unused.
int archive_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope,
                      ArchiveFileHandle* file);

// 265: the file's size; writes the high 32 bits (always 0) where size_high
// is not null.
uint32_t archive_file_size(ArchiveFileHandle file, uint32_t* size_high);

// 269: reads up to bytes_wanted bytes from the file's current position into
// buffer and advances it. bytes_read receives the number of bytes placed at
// the start of buffer (0 on failure). overlapped must be null.
int archive_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted,
                      uint32_t* bytes_read, void* overlapped);

// 253 and 252: release a file and an archive. An archive closed while its
// files are open stays readable through them until they are closed.
int archive_close_file(ArchiveFileHandle file);
int archive_close(ArchiveHandle archive);
