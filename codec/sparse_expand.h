// SPDX-License-Identifier: MIT
// The format's own zero-run coding: a big-endian unpacked length, then
// tokens that write zero runs or copy literal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/check.h"
#include "codec/decode_status.h"

namespace codec {

// On corrupt, check names the check that failed (as zlib sets its msg).
DecodeStatus sparse_expand(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced,
                           base::Check& check);
DecodeStatus sparse_expand(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

// The same stream piece by piece (decode_status.h), with the same rules:
// its end is the declared length, and input after it is corrupt. A few
// words of state; allocates nothing.
class SparseStream {
 public:
  void reset() { *this = SparseStream(); }
  DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                    size_t& produced);
  // After corrupt, the check that failed; Check::none before.
  base::Check last_check() const { return check_; }

 private:
  DecodeStatus fail(base::Check check) {
    check_ = check;
    return DecodeStatus::corrupt;
  }

  uint8_t length_bytes_[4] = {};
  size_t length_have_ = 0;
  uint64_t left_ = 0;          // output still to come after the pending token
  uint64_t zeros_pending_ = 0;
  uint64_t literals_pending_ = 0;
  base::Check check_ = base::Check::none;
};

}  // namespace codec
