// SPDX-License-Identifier: MIT
// zlib streams (deflate with the zlib wrapper) through the system's zlib,
// piece by piece (decode_status.h): ZlibStream keeps zlib's 32 KiB window
// between steps, and one stream serves many, reset rather than reallocated.
// Whole streams at hand go to codec/libdeflate_decode instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/decode_status.h"

namespace codec {

class ZlibStream {
 public:
  ZlibStream();
  ~ZlibStream();
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  void reset();
  DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                    size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool fresh_ = true;  // no step since the last reset
};

}  // namespace codec
