// SPDX-License-Identifier: MIT
// The single final keystroke: one key, without echo and without Enter.
// Where no terminal is at hand it returns at once; it never takes bytes that
// read_word already buffered. Flushes the output first.
#pragma once

#ifdef _WIN32
#include <conio.h>
#else
// Returns the key's first byte, or -1 when there was no terminal or no key.
int _getch();
#endif
