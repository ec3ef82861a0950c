// SPDX-License-Identifier: MIT
// The format's block cipher, forward: what the writer stores encrypted (the
// tables, sector tables and sectors), and what tests make damaged encrypted
// bytes with. The reader only decrypts (mpq/common/crypto.h).
#pragma once

#include <cstdint>
#include <span>

namespace mpqtest {

// An encryption walk that can be fed a block in pieces, like mpq::Decryptor:
// pieces must be whole words except the last; trailing bytes stay as they are.
class Encryptor {
 public:
  explicit Encryptor(uint32_t key) : key_(key) {}
  void run(std::span<uint8_t> bytes);

 private:
  uint32_t key_;
  uint32_t seed_ = 0xEEEEEEEE;
};

inline void encrypt_block(std::span<uint8_t> bytes, uint32_t key) { Encryptor(key).run(bytes); }

}  // namespace mpqtest
