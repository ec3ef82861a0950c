// The seven operations served by the built-in reader, under names of their
// own, so the dispatch (archive_library.cpp) and our Storm.dll build share
// one implementation. Arguments and results as in archive_library.h.
#pragma once

#include <cstdint>

#include "archive/archive_library.h"

uint32_t builtin_set_locale(uint32_t locale);
int builtin_open(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive);
int builtin_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope, ArchiveFileHandle* file);
uint32_t builtin_file_size(ArchiveFileHandle file, uint32_t* size_high);
int builtin_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                      void* overlapped);
int builtin_close_file(ArchiveFileHandle file);
int builtin_close(ArchiveHandle archive);
