// Copies the open archived file to disk under its output name (backslashes
// turned into underscores) in chunks of the read buffer's size, reporting
// every step; the output of a failed read or write is deleted.
#pragma once

#include "archive/archive_library.h"

constexpr unsigned kReadBufferSize = 0x400000;

void transfer(const char* file_name, ArchiveFileHandle file, char* read_buffer);
