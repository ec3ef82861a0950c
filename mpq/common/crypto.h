// SPDX-License-Identifier: MIT
// The archive format's crypt table, name hashes and block cipher.
// Pure functions over caller-owned memory; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mpq {

enum class HashKind : uint32_t { table_index = 0, name_a = 1, name_b = 2, file_key = 3 };

constexpr uint32_t kHashTableKey = 0xC3AF3770;   // hash of "(hash table)", kind 3
constexpr uint32_t kBlockTableKey = 0xEC83B3A3;  // hash of "(block table)", kind 3

const std::array<uint32_t, 0x500>& crypt_table();

// Case-insensitive (ASCII letters) hash of a name; bytes otherwise as given.
uint32_t hash_name(std::string_view name, HashKind kind);

// A decryption walk that can be fed a block in pieces: the state after one
// piece continues into the next. Pieces must be whole words except the last;
// trailing bytes (0 to 3) of the block stay as they are.
class Decryptor {
 public:
  explicit Decryptor(uint32_t key) : key_(key) {}
  void run(std::span<uint8_t> bytes);

 private:
  uint32_t key_;
  uint32_t seed_ = 0xEEEEEEEE;
};

inline void decrypt_block(std::span<uint8_t> bytes, uint32_t key) { Decryptor(key).run(bytes); }

// The cipher key of the word after one keyed with `key` (both directions).
constexpr uint32_t next_cipher_key(uint32_t key) { return ((~key << 21) + 0x11111111) | (key >> 11); }

// The key of a file's data: hash of the name after its last backslash, and,
// when the block says so, adjusted by the data offset and file size.
uint32_t file_key(std::string_view name, uint32_t data_offset, uint32_t file_size, bool key_adjusted);

}  // namespace mpq
