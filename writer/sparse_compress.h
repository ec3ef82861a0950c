// SPDX-License-Identifier: MIT
// The writer's zero-run coding, which codec::sparse_expand undoes: for the
// archive writer's sparse sectors and the decoder's round trips.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mpqtest {

// A valid stream for `data`: zero runs of 3 or more become run tokens (at
// most 130 zeros each), everything else literal tokens of up to 128 bytes.
// The length must fit the 4-byte header.
std::vector<uint8_t> sparse_compress(std::span<const uint8_t> data);

}  // namespace mpqtest
