// zlib streams (deflate with the zlib wrapper) through the system's zlib.
// One inflater serves many sectors: its state is reset, not reallocated.
// ZlibStream decodes one stream piece by piece (decode_status.h), keeping
// zlib's 32 KiB window between steps.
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
  friend class ZlibStream;
  struct State;
  std::unique_ptr<State> state_;
};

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
  std::unique_ptr<ZlibInflater::State> state_;
  bool fresh_ = true;  // no step since the last reset
};

}  // namespace codec
