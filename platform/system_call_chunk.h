// SPDX-License-Identifier: MIT
// The most bytes one read or write system call is asked for. Linux moves at
// most 0x7FFFF000 bytes a call and Windows counts in a 32-bit DWORD, so a
// larger transfer goes in chunks of this size on both: one number for the
// console, the output file and the shared inputs.
#pragma once

#include <cstddef>

constexpr size_t kLargestSystemCall = size_t{1} << 30;
