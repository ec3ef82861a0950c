// SPDX-License-Identifier: MIT
#include "mpq/common/crypto.h"

#include "base/byte_order.h"

namespace mpq {
namespace {

// Builds at compile time the table that both the name hash and the block cipher draw on. Its first
// four 256-word banks serve the HashKind values in order, and the fifth, at 0x400, serves
// Decryptor::run. file_key hashes a name into the key a Decryptor starts from.
constexpr std::array<uint32_t, 0x500> make_crypt_table() {
  std::array<uint32_t, 0x500> table{};
  uint32_t seed = 0x00100001;
  for (uint32_t i = 0; i < 256; ++i) {
    for (uint32_t j = 0; j < 5; ++j) {
      seed = (seed * 125 + 3) % 0x2AAAAB;
      const uint32_t high = (seed & 0xFFFF) << 16;
      seed = (seed * 125 + 3) % 0x2AAAAB;
      const uint32_t low = seed & 0xFFFF;
      // One seed runs through all five banks before the next i, so swapping the loops would change
      // the table.
      table[i + j * 256] = high | low;
    }
  }
  return table;
}

constexpr std::array<uint32_t, 0x500> kCryptTable = make_crypt_table();

uint8_t ascii_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

}  // namespace

const std::array<uint32_t, 0x500>& crypt_table() { return kCryptTable; }

uint32_t hash_name(std::string_view name, HashKind kind) {
  const uint32_t base = static_cast<uint32_t>(kind) * 256;
  uint32_t s1 = 0x7FED7FED;
  uint32_t s2 = 0xEEEEEEEE;
  for (const char ch : name) {
    // The cast keeps bytes from 0x80 up from going negative and indexing outside the bank.
    const uint32_t c = ascii_upper(static_cast<uint8_t>(ch));
    s1 = kCryptTable[base + c] ^ (s1 + s2);
    s2 = c + s1 + s2 + (s2 << 5) + 3;
  }
  return s1;
}

void Decryptor::run(std::span<uint8_t> bytes) {
  const size_t words = bytes.size() / 4;
  uint8_t* p = bytes.data();
  for (size_t i = 0; i < words; ++i, p += 4) {
    seed_ += kCryptTable[0x400 + (key_ & 0xFF)];
    const uint32_t plain = base::load_u32le(p) ^ (key_ + seed_);
    key_ = next_cipher_key(key_);
    // The seed takes in the plaintext, so words must be decrypted in order.
    seed_ = plain + seed_ + (seed_ << 5) + 3;
    base::store_u32le(p, plain);
  }
}

uint32_t file_key(std::string_view name, uint32_t data_offset, uint32_t file_size, bool key_adjusted) {
  const size_t slash = name.rfind('\\');
  // "dir\a.txt" is hashed as "a.txt"; a name ending in a backslash leaves nothing to hash and
  // gives 0x7FED7FED.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  uint32_t key = hash_name(base, HashKind::file_key);
  if (key_adjusted) key = (key + data_offset) ^ file_size;
  return key;
}

}  // namespace mpq
