// SPDX-License-Identifier: MIT
// A byte buffer that grows without zero-filling, for bytes that are about to
// be overwritten (decoded output, stored bytes read from the archive). Never
// shrinks; a failed growth throws std::bad_alloc and leaves it as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace mpq {

class ByteBuffer {
 public:
  // Makes room for at least `capacity` bytes, keeping the first `keep`
  // (at most the current capacity).
  void reserve(size_t capacity, size_t keep = 0) {
    if (capacity <= capacity_) return;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (keep > 0) std::memcpy(grown.get(), bytes_.get(), keep < capacity_ ? keep : capacity_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t capacity() const { return capacity_; }
  std::span<uint8_t> first(size_t length) { return {bytes_.get(), length}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
};

}  // namespace mpq
