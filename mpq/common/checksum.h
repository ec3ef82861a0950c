// SPDX-License-Identifier: MIT
// The per-sector checksum: Adler-32 seeded with 0 rather than 1.
#pragma once

#include <cstdint>
#include <span>

namespace mpq {

// `running` is the value over the bytes before these, so a sector can be
// summed in pieces; 0 (the seed) for the first.
uint32_t sector_adler32(std::span<const uint8_t> bytes, uint32_t running = 0);

}  // namespace mpq
