// SPDX-License-Identifier: MIT
// libdeflate decodes a whole buffer in one call, with no window copy and no
// per-call setup, which is what makes it faster than zlib on sectors.
#include "codec/libdeflate_decode.h"

#include <libdeflate.h>

namespace codec {

LibdeflateDecoder::~LibdeflateDecoder() {
  if (state_ != nullptr) libdeflate_free_decompressor(state_);
}

DecodeStatus LibdeflateDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  // Allocated on first use and retried after a refusal, so one failed
  // allocation does not spoil the decoder for good.
  if (state_ == nullptr) state_ = libdeflate_alloc_decompressor();
  if (state_ == nullptr) return DecodeStatus::no_memory;
  // libdeflate is handed a real address even for an empty output, which an
  // empty stream still needs in order to reach its end.
  uint8_t no_room = 0;
  void* const out_begin = out.empty() ? &no_room : out.data();
  size_t consumed = 0;
  size_t written = 0;
  // With both counts asked for, a stream that ends before the output is full
  // succeeds (the caller judges the length) and bytes after it are allowed.
  // A stream that needs more room than out is LIBDEFLATE_INSUFFICIENT_SPACE;
  // a truncated or damaged one, a preset dictionary or a bad Adler-32 is
  // LIBDEFLATE_BAD_DATA: all corrupt.
  const libdeflate_result result =
      libdeflate_zlib_decompress_ex(state_, in.data(), in.size(), out_begin, out.size(), &consumed, &written);
  if (result != LIBDEFLATE_SUCCESS) return DecodeStatus::corrupt;
  produced = written;
  return DecodeStatus::ok;
}

uint32_t crc32_after(uint32_t running, std::span<const uint8_t> bytes) {
  return bytes.empty() ? running : libdeflate_crc32(running, bytes.data(), bytes.size());
}

}  // namespace codec
