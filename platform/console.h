// SPDX-License-Identifier: MIT
// Console: message output in pieces and unsigned decimals, and word input.
// Output is flushed before any wait for input. Console write failures are
// ignored (a closed standard output never stops the program).
#pragma once

#include <cstddef>
#include <cstdint>

// Writes a NUL-terminated text exactly as given; nothing is added.
void print_text(const char* text);

// Writes an unsigned decimal: no leading zeros, blanks or digit grouping.
void print_number(uint32_t value);

// Pushes everything printed so far to the console.
void flush_output();

// Reads one whitespace-delimited word of at most max_chars characters into
// buffer (which holds max_chars + 1 bytes) and terminates it with a NUL.
// Characters of a longer word stay in the input for the next read.
// Returns false, storing nothing, when no word is found before the end of
// input or the read fails. Flushes the output first.
bool read_word(char* buffer, size_t max_chars);
