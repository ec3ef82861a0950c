// SPDX-License-Identifier: MIT
// One method of a chain in the streaming form of codec/decode_status.h, for
// readers that decode piece by piece: the codec for the method is made on
// first use and kept, reset for each stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/check.h"
#include "codec/bzip2_decode.h"
#include "codec/decode_status.h"
#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"
#include "codec/zlib_inflate.h"
#include "mpq/common/status.h"

namespace mpq {

// The codec held in `codec`, made the first time it is asked for. A codec
// that cannot be made throws std::bad_alloc, as the reader's allocations do.
template <typename Codec>
Codec& ensure_codec(std::unique_ptr<Codec>& codec) {
  if (!codec) codec.reset(new Codec());
  return *codec;
}

class MethodStream {
 public:
  MethodStream();
  ~MethodStream();
  MethodStream(const MethodStream&) = delete;
  MethodStream& operator=(const MethodStream&) = delete;

  // Begins a stream of `method` (one kChainOrder bit, or kMethodLzma).
  // output_length is the exact length LZMA decodes to; the other codecs
  // find their own end.
  Status start(uint8_t method, uint64_t output_length);
  codec::DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                           size_t& consumed, size_t& produced);
  uint8_t method() const { return method_; }
  // The check a corrupt step failed: the decoder's own where it names one
  // (PKWARE, sparse), else the method's stream check.
  base::Check failed_check() const;

 private:
  uint8_t method_ = 0;
  std::unique_ptr<codec::ZlibStream> zlib_;
  std::unique_ptr<codec::Bzip2Stream> bzip2_;
  std::unique_ptr<codec::LzmaStream> lzma_;
  std::unique_ptr<codec::PkwareStream> pkware_;  // its 4 KiB window kept off the stack
  codec::SparseStream sparse_;
};

}  // namespace mpq
