// SPDX-License-Identifier: MIT
#include "writer/encrypt.h"

#include "base/byte_order.h"
#include "mpq/common/crypto.h"

namespace mpqtest {

// Encrypts whole little-endian words in place. Key and seed carry over between calls, and the seed
// takes in each plain word, so that is read before being overwritten.
void Encryptor::run(std::span<uint8_t> bytes) {
  const std::array<uint32_t, 0x500>& table = mpq::crypt_table();
  const size_t words = bytes.size() / 4;
  uint8_t* p = bytes.data();
  for (size_t i = 0; i < words; ++i, p += 4) {
    seed_ += table[0x400 + (key_ & 0xFF)];
    const uint32_t plain = base::load_u32le(p);
    base::store_u32le(p, plain ^ (key_ + seed_));
    key_ = mpq::next_cipher_key(key_);
    seed_ = plain + seed_ + (seed_ << 5) + 3;
  }
}

}  // namespace mpqtest
