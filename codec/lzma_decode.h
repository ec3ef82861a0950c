// SPDX-License-Identifier: MIT
// LZMA sectors through the system's liblzma: a filter byte (0 = plain LZMA),
// the 13-byte header of the classic .lzma format (properties, dictionary
// size, an advisory length), then raw LZMA data with or without an end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/decode_status.h"

namespace codec {

// One decoder serves many sectors: liblzma's state and dictionary are kept
// from one to the next, and reused while the dictionary size stays the
// same, as it does for a file's whole sectors.
class LzmaDecoder {
 public:
  LzmaDecoder();
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  DecodeStatus decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same stream decoded piece by piece (decode_status.h) to exactly the
// length given to reset(); an end marker after that length is allowed, one
// before it is corrupt. Memory: liblzma's state and the declared dictionary,
// capped at the output length.
class LzmaStream {
 public:
  LzmaStream();
  ~LzmaStream();
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;

  void reset(uint64_t output_length);
  DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                    size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace codec
