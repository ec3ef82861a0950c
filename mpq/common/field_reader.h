// SPDX-License-Identifier: MIT
// Reads little-endian fields from an untrusted byte span. A read past the
// end yields 0 and marks the reader failed; callers check ok() once after a
// group of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_order.h"

namespace mpq {

class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint16_t u16() { return take(2) ? base::load_u16le(&bytes_[position_ - 2]) : 0; }
  uint32_t u32() { return take(4) ? base::load_u32le(&bytes_[position_ - 4]) : 0; }
  uint64_t u64() { return take(8) ? base::load_u64le(&bytes_[position_ - 8]) : 0; }
  void skip(size_t count) { take(count); }

  bool ok() const { return ok_; }

 private:
  bool take(size_t count) {
    if (!ok_ || count > bytes_.size() - position_) {
      ok_ = false;
      return false;
    }
    position_ += count;
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace mpq
