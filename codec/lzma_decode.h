// LZMA sectors through the system's liblzma: a filter byte (0 = plain LZMA),
// the 13-byte header of the classic .lzma format (properties, dictionary
// size, an advisory length), then raw LZMA data with or without an end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decode_status.h"

namespace codec {

DecodeStatus lzma_decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

}  // namespace codec
