// SPDX-License-Identifier: MIT
// Which implementation serves the seven operations in this process. On
// Windows it is decided once, at the first operation: Storm.dll from the
// program's folder or the system folder when it loads and has all seven
// ordinals, else the built-in reader. Elsewhere it is always the reader.
#pragma once

enum class ArchiveRoute { builtin_reader, library_dll };

ArchiveRoute archive_route();
