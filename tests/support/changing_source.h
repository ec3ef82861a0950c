// SPDX-License-Identifier: MIT
// An archive whose bytes change under the reader: once armed, the first read
// of each byte serves it from one image, every later read of it from another
// (as if another program rewrote the file between the two reads). Before
// arm() every read serves the first image, so a test can open an archive and
// look a name up first, and hold only the reads after that to the rule. What the reader
// hands out as a success must then be what the first image holds, or the
// read must fail. Header only and free of GoogleTest, so the fuzz targets
// use it too. Also fails, once, the first read that touches a chosen range,
// so a test can make a read fail and then retry it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mpq/source.h"

namespace mpqtest {

class ChangingSource final : public mpq::ArchiveSource {
 public:
  // Both images have the same length.
  ChangingSource(std::vector<uint8_t> first, std::vector<uint8_t> later)
      : first_(std::move(first)), later_(std::move(later)), served_(first_.size(), false) {
    later_.resize(first_.size());
  }
  // The image with every byte of [begin, end) flipped: a later image.
  static std::vector<uint8_t> flipped(std::vector<uint8_t> image, uint64_t begin = 0, uint64_t end = UINT64_MAX) {
    end = std::min<uint64_t>(end, image.size());
    for (uint64_t at = begin; at < end; ++at) image[at] = static_cast<uint8_t>(~image[at]);
    return image;
  }

  void arm() { armed_ = true; }
  // The first read that touches [begin, end) fails as unreadable (once).
  void fail_once(uint64_t begin, uint64_t end) { fail_ = std::make_pair(begin, end); }

  uint64_t size() const override { return first_.size(); }
  mpq::Status read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset > first_.size() || out.size() > first_.size() - offset) return mpq::Status::corrupt;
    if (fail_ && offset < fail_->second && offset + out.size() > fail_->first) {
      fail_.reset();
      return mpq::Status::io_error;
    }
    if (!armed_) {
      std::memcpy(out.data(), first_.data() + offset, out.size());
      return mpq::Status::ok;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t at = static_cast<size_t>(offset) + i;
      out[i] = served_[at] ? later_[at] : first_[at];
      if (served_[at] && later_[at] != first_[at]) ++changed_;
      served_[at] = true;
    }
    return mpq::Status::ok;
  }
  // Bytes served from the later image that differ from the first: 0 means
  // the reader read nothing that had changed, twice.
  uint64_t changed_bytes_served() const { return changed_; }

 private:
  std::vector<uint8_t> first_;
  std::vector<uint8_t> later_;
  bool armed_ = false;
  mutable std::vector<bool> served_;
  mutable std::optional<std::pair<uint64_t, uint64_t>> fail_;
  mutable uint64_t changed_ = 0;
};

}  // namespace mpqtest
