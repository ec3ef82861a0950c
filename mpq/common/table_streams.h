// SPDX-License-Identifier: MIT
// The streams a table window reads its tables through: the archive's stored
// bytes (decrypted when a key is given), or stored bytes that decode to the
// table. Every table's key comes one way: std::nullopt when it is stored in
// the clear.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mpq/common/crypto.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"
#include "mpq/common/table_window.h"

namespace mpq {

class PackedStream;

// Stored bytes of the archive, decrypted as they come when a key is given.
// Every piece but the last must be whole words (the window keeps to that).
class PlainTableStream final : public TableStream {
 public:
  PlainTableStream() = default;
  PlainTableStream(const ArchiveSource& source, uint64_t position, uint64_t size, std::optional<uint32_t> key);
  uint64_t size() const override { return size_; }
  Status rewind() override;
  Status next(std::span<uint8_t> out) override;
  Status skip(uint64_t count, std::span<uint8_t> scratch) override;

 private:
  const ArchiveSource* source_ = nullptr;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  std::optional<uint32_t> key_;
  Decryptor decryptor_{0};  // used only with a key
  uint64_t done_ = 0;
};

// Stored bytes that decode to the table (a method byte, then the methods'
// streams), decrypted first when a key is given: decoded piece by piece, so
// a table that declares much more than it stores costs only what is read.
// Going back decodes again from the start. The decoding is held apart, so
// this header (and every table's) needs no codec.
class PackedTableStream final : public TableStream {
 public:
  ~PackedTableStream() override;
  // Makes the stream and opens its decoding at the first byte; fails as
  // that opening does, leaving stream empty and saying why in reason.
  static Status open(const ArchiveSource& source, uint64_t position, uint64_t stored_size,
                     std::optional<uint32_t> key, uint64_t size, std::unique_ptr<TableStream>& stream,
                     FailureReason& reason);
  uint64_t size() const override { return size_; }
  Status rewind() override;
  Status next(std::span<uint8_t> out) override;

 private:
  const ArchiveSource& source_;
  uint64_t position_;
  uint64_t stored_size_;
  std::optional<uint32_t> key_;
  uint64_t size_;
  std::unique_ptr<PackedStream> stream_;  // one pointer a piece, never a byte

  PackedTableStream(const ArchiveSource& source, uint64_t position, uint64_t stored_size,
                    std::optional<uint32_t> key, uint64_t size);
};

}  // namespace mpq
