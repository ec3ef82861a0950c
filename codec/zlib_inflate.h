// zlib streams (deflate with the zlib wrapper) through the system's zlib.
// One inflater serves many sectors: its state is reset, not reallocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/decode_status.h"

namespace codec {

class ZlibInflater {
 public:
  ZlibInflater();
  ~ZlibInflater();
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  DecodeStatus inflate(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace codec
