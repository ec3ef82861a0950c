// SPDX-License-Identifier: MIT
#include "mpq/tables/name_hash64.h"

#include <string>

#include "base/byte_order.h"

namespace mpq {
namespace {

// Folds a name to one spelling and hashes it to 64 bits: its bytes are added twelve at a time into
// three 32-bit words, stirred after each addition, and two of the words become the result's
// halves. Shift counts must stay within 1 to 31, since 0 would shift by 32.
constexpr uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

void final_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

}  // namespace

void hashlittle2(std::span<const uint8_t> bytes, uint32_t& primary, uint32_t& secondary) {
  uint32_t a = 0xDEADBEEF + static_cast<uint32_t>(bytes.size()) + primary;
  uint32_t b = a;
  uint32_t c = a + secondary;
  size_t at = 0;
  // Strictly more than 12, so the last 1 to 12 bytes are left for final_mix: 24 bytes take one
  // round here and leave 12.
  while (bytes.size() - at > 12) {
    a += base::load_u32le(&bytes[at]);
    b += base::load_u32le(&bytes[at + 4]);
    c += base::load_u32le(&bytes[at + 8]);
    mix(a, b, c);
    at += 12;
  }
  // Reached only by empty input, whose starting words are returned unmixed.
  if (at == bytes.size()) {
    primary = c;
    secondary = b;
    return;
  }
  // Zeros pad a short tail; inputs differing only in trailing zero bytes still start apart,
  // because the length is in a, b and c.
  uint8_t tail[12] = {};
  for (size_t i = at; i < bytes.size(); ++i) tail[i - at] = bytes[i];
  a += base::load_u32le(tail);
  b += base::load_u32le(tail + 4);
  c += base::load_u32le(tail + 8);
  final_mix(a, b, c);
  primary = c;
  secondary = b;
}

uint64_t het_name_hash(std::string_view name) {
  std::string normal(name);
  for (char& ch : normal) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch == '/') ch = '\\';
  }
  uint32_t primary = 2;
  uint32_t secondary = 1;
  hashlittle2({reinterpret_cast<const uint8_t*>(normal.data()), normal.size()}, primary, secondary);
  return (static_cast<uint64_t>(secondary) << 32) | primary;
}

}  // namespace mpq
