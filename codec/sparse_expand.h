// The format's own zero-run coding: a big-endian unpacked length, then
// tokens that write zero runs or copy literal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decode_status.h"

namespace codec {

DecodeStatus sparse_expand(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

}  // namespace codec
