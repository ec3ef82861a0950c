// SPDX-License-Identifier: MIT
// PKWARE DCL "implode" streams (both literal modes, dictionaries of 1, 2 and
// 4 KiB), decoded with lookup tables. pkware_explode decodes a whole buffer
// and keeps no state between calls; PkwareStream decodes the same streams
// piece by piece, its whole state (a 4 KiB window and a few words) inside
// the object, and never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/check.h"
#include "codec/decode_status.h"

namespace codec {

// On corrupt, check names the check that failed (as zlib sets its msg).
DecodeStatus pkware_explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced,
                            base::Check& check);
DecodeStatus pkware_explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

// The streaming form (contract in codec/decode_status.h): input and output
// may come in pieces of any size, down to one byte or none, and decode to
// the same bytes and the same outcome as pkware_explode given them whole.
// A stream that needs more output than the caller has is seen by the caller
// as `more` with its output used up. The few input bytes read ahead of a
// token count as consumed, also past the end code (they are never decoded).
class PkwareStream {
 public:
  DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                    size_t& produced);
  void reset();  // ready for a new stream
  // After corrupt, the check that failed; Check::none before.
  base::Check last_check() const { return check_; }

 private:
  enum class Phase : uint8_t { header, tokens, ended, failed };
  static constexpr size_t kWindowSize = 4096;  // the largest dictionary

  DecodeStatus fail(base::Check check);
  template <bool kCodedLiterals>
  DecodeStatus decode_tokens(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                             size_t& consumed, size_t& produced);
  size_t copy_pending(std::span<uint8_t> out);
  void put(uint8_t byte, uint8_t* to);

  std::array<uint8_t, kWindowSize> window_;  // the last output, at total_ % kWindowSize
  uint64_t total_ = 0;                       // bytes output since the stream began
  uint64_t bits_held_ = 0;                   // input bits not yet decoded, the next in bit 0
  int bits_count_ = 0;
  unsigned match_left_ = 0;  // of the match being copied, when out filled up in it
  unsigned match_distance_ = 0;
  uint8_t header_[2] = {};
  uint8_t header_count_ = 0;
  Phase phase_ = Phase::header;
  base::Check check_ = base::Check::none;
};

}  // namespace codec
