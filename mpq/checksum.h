// The per-sector checksum: Adler-32 seeded with 0 rather than 1.
#pragma once

#include <cstdint>
#include <span>

namespace mpq {

uint32_t sector_adler32(std::span<const uint8_t> bytes);

}  // namespace mpq
