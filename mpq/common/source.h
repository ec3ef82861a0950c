// SPDX-License-Identifier: MIT
// Where an archive's bytes come from: positioned reads of an exact length,
// never a whole-file load. A file on disk, or memory for tests and fuzzing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mpq/common/status.h"
#include "platform/shared_input.h"

namespace mpq {

class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual uint64_t size() const = 0;
  // Fills out from offset; fails unless every byte lies inside the source.
  virtual Status read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
};

class FileSource final : public ArchiveSource {
 public:
  static Status open(const char* path, std::unique_ptr<ArchiveSource>& source);
  ~FileSource() override;
  uint64_t size() const override { return input_.size; }
  Status read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  FileSource() = default;
  SharedInput input_;
};

class MemorySource final : public ArchiveSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Status read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace mpq
