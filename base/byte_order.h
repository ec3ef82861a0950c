// SPDX-License-Identifier: MIT
// Little- and big-endian loads and stores on unaligned bytes.
#pragma once

#include <cstdint>

namespace base {

// Bytes promote to int, so this shift cannot overflow: bytes 34 12 load as 0x1234.
inline uint16_t load_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t load_u32le(const uint8_t* p) {
  // Widened before shifting, since a promoted int holding 0x80 or more would reach its sign bit at
  // << 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t load_u64le(const uint8_t* p) {
  // Unsigned halves widen without sign extension, so the low half cannot disturb the high one.
  return static_cast<uint64_t>(load_u32le(p)) | (static_cast<uint64_t>(load_u32le(p + 4)) << 32);
}

// Bytes 12 34 56 78 load as 0x12345678; load_u32le gives 0x78563412.
inline uint32_t load_u32be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void store_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_u32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void store_u64le(uint8_t* p, uint64_t v) {
  // The cast drops the upper 32 bits, which the next store puts at p + 4.
  store_u32le(p, static_cast<uint32_t>(v));
  store_u32le(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace base
