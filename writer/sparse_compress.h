// Test support: the zero-run coding that codec::sparse_expand undoes, for
// the decoder's round trips and the test archive writer's sparse sectors.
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
