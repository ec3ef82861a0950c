// Undoes a sector's compression: the method byte's chain (bzip2, PKWARE DCL,
// zlib, sparse; LZMA alone), or a bare PKWARE stream for imploded files. The
// result must be exactly the output's length. Keeps one zlib and one bzip2
// state and two stage buffers for the life of the file being read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/bzip2_decode.h"
#include "codec/deflate_decode.h"
#include "mpq/status.h"

namespace mpq {

constexpr uint8_t kMethodHuffman = 0x01;
constexpr uint8_t kMethodZlib = 0x02;
constexpr uint8_t kMethodPkware = 0x08;
constexpr uint8_t kMethodBzip2 = 0x10;
constexpr uint8_t kMethodSparse = 0x20;
constexpr uint8_t kMethodAdpcmMono = 0x40;
constexpr uint8_t kMethodAdpcmStereo = 0x80;
constexpr uint8_t kMethodLzma = 0x12;  // a value of its own, not bzip2 + zlib

class SectorDecoder {
 public:
  SectorDecoder();
  ~SectorDecoder();

  // in starts with the method byte.
  Status decode(std::span<const uint8_t> in, std::span<uint8_t> out);
  // in is one PKWARE DCL stream.
  Status explode(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  Status run_chain(uint8_t methods, std::span<const uint8_t> in, std::span<uint8_t> out);
  Status run_method(uint8_t method, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

  std::unique_ptr<codec::ZlibBufferDecoder> zlib_;
  std::unique_ptr<codec::Bzip2Decoder> bzip2_;
  std::vector<uint8_t> stages_[2];
};

}  // namespace mpq
