// SPDX-License-Identifier: MIT
// Overflow-safe arithmetic for offsets and sizes read from an archive.
#pragma once

#include <cstdint>

namespace base {

// True when [offset, offset + length) lies inside [0, limit).
constexpr bool fits_within(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

constexpr bool checked_mul(uint64_t a, uint64_t b, uint64_t& product) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  product = a * b;
  return true;
}

}  // namespace base
