// SPDX-License-Identifier: MIT
#include "mpq/common/checksum.h"

#include <algorithm>

namespace mpq {

uint32_t sector_adler32(std::span<const uint8_t> bytes, uint32_t running) {
  constexpr uint32_t kModulus = 65521;
  constexpr size_t kLongestRun = 5552;  // the most bytes before the sums can overflow
  uint32_t a = running & 0xFFFF;
  uint32_t b = running >> 16;
  for (size_t at = 0; at < bytes.size();) {
    const size_t run = std::min(kLongestRun, bytes.size() - at);
    for (size_t i = 0; i < run; ++i) {
      a += bytes[at + i];
      b += a;
    }
    a %= kModulus;
    b %= kModulus;
    at += run;
  }
  return (b << 16) | a;
}

}  // namespace mpq
