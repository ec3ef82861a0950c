// PKWARE DCL "implode" streams (both literal modes, dictionaries of 1, 2 and
// 4 KiB), decoded with lookup tables. Stateless apart from the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decode_status.h"

namespace codec {

DecodeStatus pkware_explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

}  // namespace codec
