// SPDX-License-Identifier: MIT
// SHA-256 for comparing extracted files with the fixture manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mpqtest {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> bytes);
  std::string hex_digest();  // finishes the hash

 private:
  void compress(const uint8_t* block);
  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace mpqtest
