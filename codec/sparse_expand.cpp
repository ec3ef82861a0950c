// SPDX-License-Identifier: MIT
// Zero-run expansion: a big-endian declared length, then tokens. Zero runs
// are cut at the declared length; literal bytes are not (cutting them would
// drop input), so a literal past the end, a short result, or input left
// over all make the stream corrupt. Allocates nothing.
#include "codec/sparse_expand.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace codec {
namespace {

constexpr size_t kLengthBytes = 4;
constexpr uint8_t kLiteralFlag = 0x80;
constexpr size_t kShortestRun = 3;

}  // namespace

DecodeStatus sparse_expand(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced,
                           base::Check& check) {
  produced = 0;
  check = base::Check::none;
  const auto fail = [&](base::Check failed) {
    check = failed;
    return DecodeStatus::corrupt;
  };
  if (in.size() < kLengthBytes) return fail(base::Check::sparse_length_cut);
  const size_t declared = base::load_u32be(in.data());
  if (declared > out.size()) return fail(base::Check::sparse_length_past_output);

  size_t at = kLengthBytes;
  size_t written = 0;
  while (written < declared && at < in.size()) {
    const uint8_t token = in[at++];
    if (token < kLiteralFlag) {
      const size_t run = std::min(size_t{token} + kShortestRun, declared - written);
      std::memset(out.data() + written, 0, run);
      written += run;
      continue;
    }
    const size_t count = size_t{token & 0x7Fu} + 1;
    // In the order the streaming form meets them: the length at the token,
    // the input only as it comes.
    if (count > declared - written) {
      produced = written;
      return fail(base::Check::sparse_run_past_length);
    }
    if (count > in.size() - at) break;
    std::memcpy(out.data() + written, in.data() + at, count);
    at += count;
    written += count;
  }
  produced = written;
  if (written != declared) return fail(base::Check::sparse_input_ends_early);
  if (at != in.size()) return fail(base::Check::sparse_input_after_end);
  return DecodeStatus::ok;
}

DecodeStatus sparse_expand(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  base::Check unused;
  return sparse_expand(in, out, produced, unused);
}

DecodeStatus SparseStream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                                size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  const auto need_input = [&] {
    return in_is_last ? fail(base::Check::sparse_input_ends_early) : DecodeStatus::more;
  };
  while (length_have_ < kLengthBytes) {
    if (consumed == in.size()) return in_is_last ? fail(base::Check::sparse_length_cut) : DecodeStatus::more;
    length_bytes_[length_have_++] = in[consumed++];
    if (length_have_ == kLengthBytes) left_ = base::load_u32be(length_bytes_);
  }
  for (;;) {
    const size_t room = out.size() - produced;
    if (zeros_pending_ > 0) {
      const size_t run = static_cast<size_t>(std::min<uint64_t>(zeros_pending_, room));
      if (run > 0) std::memset(out.data() + produced, 0, run);
      produced += run;
      zeros_pending_ -= run;
      if (zeros_pending_ > 0) return DecodeStatus::more;
      continue;
    }
    if (literals_pending_ > 0) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>({literals_pending_, room, in.size() - consumed}));
      if (count > 0) std::memcpy(out.data() + produced, in.data() + consumed, count);
      produced += count;
      consumed += count;
      literals_pending_ -= count;
      if (literals_pending_ == 0) continue;
      if (produced == out.size()) return DecodeStatus::more;
      return need_input();
    }
    // Between tokens: the declared length reached means the end, which the
    // input must confirm by ending too.
    if (left_ == 0) {
      if (consumed < in.size()) return fail(base::Check::sparse_input_after_end);
      return in_is_last ? DecodeStatus::ok : DecodeStatus::more;
    }
    if (consumed == in.size()) return need_input();
    const uint8_t token = in[consumed++];
    if (token < kLiteralFlag) {
      zeros_pending_ = std::min<uint64_t>(uint64_t{token} + kShortestRun, left_);
      left_ -= zeros_pending_;
      continue;
    }
    const uint64_t count = uint64_t{token & 0x7Fu} + 1;
    if (count > left_) return fail(base::Check::sparse_run_past_length);
    literals_pending_ = count;
    left_ -= count;
  }
}

}  // namespace codec
