// SPDX-License-Identifier: MIT
// Undoes a sector's compression: the method byte's chain (bzip2, PKWARE DCL,
// zlib, sparse; LZMA alone; see mpq/common/methods.h), or a bare PKWARE stream for
// imploded files. The result must be exactly the output's length. Keeps its
// codec states and two stage buffers for the life of the file being read;
// the stages grow to what the intermediate streams need, never past
// intermediate_cap() and one byte.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "codec/bzip2_decode.h"
#include "codec/libdeflate_decode.h"
#include "codec/lzma_decode.h"
#include "mpq/common/byte_buffer.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/method_stream.h"
#include "mpq/common/methods.h"
#include "mpq/common/status.h"

namespace mpq {

class SectorDecoder {
 public:
  SectorDecoder();
  ~SectorDecoder();

  // in starts with the method byte.
  Status decode(std::span<const uint8_t> in, std::span<uint8_t> out);
  // in is one PKWARE DCL stream.
  Status explode(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Why the last call that failed did (for tests and fuzz messages).
  const FailureReason& last_failure() const { return failure_; }

 private:
  Status run_chain(const MethodChain& chain, std::span<const uint8_t> in, std::span<uint8_t> out);
  // check: the decoder's own check when it names one (PKWARE, sparse).
  Status run_method(uint8_t method, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced,
                    Check& check);
  Status zlib_to_stage(std::span<const uint8_t> in, ByteBuffer& stage, uint64_t cap, size_t& produced);
  Status run_to_stage(uint8_t method, std::span<const uint8_t> in, ByteBuffer& stage, uint64_t cap,
                      size_t& produced);

  std::unique_ptr<codec::LibdeflateDecoder> zlib_;
  std::unique_ptr<codec::Bzip2Decoder> bzip2_;
  std::unique_ptr<codec::LzmaDecoder> lzma_;
  MethodStream intermediate_;
  ByteBuffer stages_[2];
  FailureReason failure_;
};

}  // namespace mpq
