// SPDX-License-Identifier: MIT
// bzip2 streams through the system's libbz2. One decoder serves many
// sectors; its working memory is kept between them. Bzip2Stream decodes one
// stream piece by piece (decode_status.h); its memory is libbz2's block
// tables (at most about 3.6 MiB for 900 KiB blocks), kept across resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/decode_status.h"

namespace codec {

class Bzip2Decoder {
 public:
  Bzip2Decoder();
  ~Bzip2Decoder();
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  DecodeStatus decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Bzip2Stream {
 public:
  Bzip2Stream();
  ~Bzip2Stream();
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;

  void reset();
  DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                    size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace codec
