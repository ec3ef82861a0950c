// bzip2 streams through the system's libbz2. One decoder serves many
// sectors; its working memory is kept between them.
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

}  // namespace codec
