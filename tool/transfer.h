// SPDX-License-Identifier: MIT
// Copies the open archived file to disk under its output name (backslashes
// turned into underscores) in chunks of the read buffer's size, reporting
// every step; the output of a failed read, write or close is emptied and
// deleted, and a delete that fails is reported as such.
#pragma once

#include "archive/archive_library.h"

constexpr unsigned kReadBufferSize = 0x400000;
// A name as typed (at most 259 characters) and its output name fit in this, with room for the NUL.
constexpr unsigned kNameBufferSize = 261;

void transfer(const char* file_name, ArchiveFileHandle file, char* read_buffer);
