// SPDX-License-Identifier: MIT
// Whole zlib streams (deflate with the zlib wrapper) through libdeflate: the
// sector's case, where all input is at hand and the output's length is known.
// Streams decoded piece by piece stay with codec/zlib_inflate. One decoder
// serves many sectors; its state is allocated once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decode_status.h"

struct libdeflate_decompressor;

namespace codec {

class LibdeflateDecoder {
 public:
  LibdeflateDecoder() = default;
  ~LibdeflateDecoder();
  LibdeflateDecoder(const LibdeflateDecoder&) = delete;
  LibdeflateDecoder& operator=(const LibdeflateDecoder&) = delete;

  // Bytes after the stream's end (its Adler-32) are left unread, as zlib does.
  DecodeStatus decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

 private:
  libdeflate_decompressor* state_ = nullptr;
};

// CRC-32 (zlib's, the one of gzip and PNG) of bytes following those whose
// CRC is `running` (0 for the first): libdeflate's, which folds with the
// processor's carry-less multiply where there is one.
uint32_t crc32_after(uint32_t running, std::span<const uint8_t> bytes);

}  // namespace codec
