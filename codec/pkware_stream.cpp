// SPDX-License-Identifier: MIT
// The streaming PKWARE decoder: the tokens of pkware_codes.h, a 4 KiB window
// of recent output for matches (no dictionary reaches farther), and a match
// cut by a full output kept as its distance and remaining length.
#include <algorithm>
#include <cstring>

#include "codec/pkware_codes.h"
#include "codec/pkware_explode.h"

namespace codec {

using namespace pkware;

// The window keeps its old bytes: no match can reach them, as a distance
// never exceeds total_.
void PkwareStream::reset() {
  total_ = 0;
  bits_held_ = 0;
  bits_count_ = 0;
  match_left_ = 0;
  match_distance_ = 0;
  header_count_ = 0;
  phase_ = Phase::header;
  check_ = base::Check::none;
}

DecodeStatus PkwareStream::fail(base::Check check) {
  phase_ = Phase::failed;
  check_ = check;
  return DecodeStatus::corrupt;
}

void PkwareStream::put(uint8_t byte, uint8_t* to) {
  window_[total_ % kWindowSize] = byte;
  ++total_;
  *to = byte;
}

// A match goes to out first and from there into the window, in chunks
// that wrap neither in the window nor past the distance: a chunk no longer
// than the distance reads only bytes written before it, and reading it
// into out before writing the window keeps a distance of kWindowSize
// (source and destination the same slots) exact.
size_t PkwareStream::copy_pending(std::span<uint8_t> out) {
  static_assert(kMaxDistance <= kWindowSize, "the window holds every byte a match can reach");
  const size_t n = std::min<size_t>(match_left_, out.size());
  for (size_t done = 0; done < n;) {
    const size_t from = (total_ - match_distance_) % kWindowSize;
    const size_t to = total_ % kWindowSize;
    const size_t chunk = std::min({n - done, size_t{match_distance_}, kWindowSize - from, kWindowSize - to});
    if (chunk == 0) return done;  // no distance: nothing can be copied, and looping would never end
    std::memcpy(&out[done], &window_[from], chunk);
    std::memcpy(&window_[to], &out[done], chunk);
    total_ += chunk;
    done += chunk;
    match_left_ -= static_cast<unsigned>(chunk);
  }
  return n;
}

// Each token is decoded from a copy of the bits and kept only when it was
// whole and has somewhere to go: a token cut by the end of `in` waits for
// the next piece, a literal with no room waits for the next output.
template <bool kCodedLiterals>
DecodeStatus PkwareStream::decode_tokens(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                                         size_t& consumed, size_t& produced) {
  const unsigned dictionary_code = header_[1];
  Bits bits{bits_held_, bits_count_};
  DecodeStatus status = DecodeStatus::more;
  for (;;) {
    produced += copy_pending(out.subspan(produced));
    if (match_left_ != 0) break;
    consumed += bits.refill(in.data() + consumed, in.data() + in.size());
    Bits after = bits;
    const Token token = take_token<kCodedLiterals>(after, dictionary_code);
    if (after.overrun()) {
      if (in_is_last) {
        status = DecodeStatus::corrupt;
        check_ = base::Check::pkware_end_code_missing;
      }
      break;
    }
    if (token.length == 0) {
      if (produced == out.size()) break;
      put(static_cast<uint8_t>(token.value), &out[produced++]);
    } else if (token.length == kEndLength) {
      status = DecodeStatus::ok;
    } else if (token.value > total_) {
      status = DecodeStatus::corrupt;
      check_ = base::Check::pkware_distance_past_start;
    } else {
      match_left_ = token.length;
      match_distance_ = token.value;
    }
    if (status != DecodeStatus::more) break;
    bits = after;
  }
  bits_held_ = bits.held;
  bits_count_ = bits.count;
  if (status == DecodeStatus::ok) phase_ = Phase::ended;
  if (status == DecodeStatus::corrupt) phase_ = Phase::failed;
  return status;
}

DecodeStatus PkwareStream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                                size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  if (phase_ == Phase::ended) return DecodeStatus::ok;
  if (phase_ == Phase::failed) return DecodeStatus::corrupt;
  if (phase_ == Phase::header) {
    while (header_count_ < 2 && consumed < in.size()) header_[header_count_++] = in[consumed++];
    if (header_count_ < 2) {
      if (!in_is_last) return DecodeStatus::more;
      return fail(base::Check::pkware_header_cut);
    }
    if (!valid_header(header_[0], header_[1])) return fail(base::Check::pkware_header_invalid);
    phase_ = Phase::tokens;
  }
  return header_[0] == 1 ? decode_tokens<true>(in, in_is_last, out, consumed, produced)
                         : decode_tokens<false>(in, in_is_last, out, consumed, produced);
}

}  // namespace codec
