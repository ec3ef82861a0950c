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
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mpq/common/source.h"

namespace mpqtest {

class ChangingSource final : public mpq::ArchiveSource {
 public:
  // Both images have the same length.
  ChangingSource(std::vector<uint8_t> first, std::vector<uint8_t> later)
      : first_(std::move(first)), later_(std::move(later)) {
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
    // Gaps between the ranges served before come from the first image, the
    // ranges themselves from the later one.
    const uint64_t end = offset + out.size();
    uint64_t at = offset;
    auto range = served_.upper_bound(at);
    if (range != served_.begin() && std::prev(range)->second > at) --range;
    for (; at < end; ++range) {
      const uint64_t gap_end = range == served_.end() ? end : std::min(end, range->first);
      if (at < gap_end) copy(first_, at, gap_end, offset, out);
      at = std::max(at, gap_end);
      if (range == served_.end() || at >= end) break;
      const uint64_t again_end = std::min(end, range->second);
      if (at < again_end) {
        copy(later_, at, again_end, offset, out);
        for (uint64_t i = at; i < again_end; ++i) changed_ += later_[i] != first_[i] ? 1 : 0;
        at = again_end;
      }
    }
    mark_served(offset, end);
    return mpq::Status::ok;
  }
  // Bytes served from the later image that differ from the first: 0 means
  // the reader read nothing that had changed, twice.
  uint64_t changed_bytes_served() const { return changed_; }

 private:
  std::vector<uint8_t> first_;
  std::vector<uint8_t> later_;
  static void copy(const std::vector<uint8_t>& image, uint64_t begin, uint64_t end, uint64_t offset,
                   std::span<uint8_t> out) {
    std::memcpy(out.data() + (begin - offset), image.data() + begin, static_cast<size_t>(end - begin));
  }
  // Adds [begin, end) to the served ranges, merging those it touches.
  void mark_served(uint64_t begin, uint64_t end) const {
    if (begin == end) return;
    auto range = served_.upper_bound(begin);
    if (range != served_.begin() && std::prev(range)->second >= begin) --range;
    while (range != served_.end() && range->first <= end) {
      begin = std::min(begin, range->first);
      end = std::max(end, range->second);
      range = served_.erase(range);
    }
    served_.emplace(begin, end);
  }

  bool armed_ = false;
  mutable std::map<uint64_t, uint64_t> served_;  // disjoint ranges served since arm(): begin -> end
  mutable std::optional<std::pair<uint64_t, uint64_t>> fail_;
  mutable uint64_t changed_ = 0;
};

}  // namespace mpqtest
