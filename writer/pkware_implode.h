// SPDX-License-Identifier: MIT
// The writer's small PKWARE DCL "implode" encoder, so the archive writer and
// the tests can make streams with real back-references (lengths 2 to 518,
// overlapping copies, every dictionary size, both literal modes).
// Not tuned for ratio or speed; every stream ends with the end code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mpqtest {

// What the encoder chose, so tests can check it really emitted matches.
struct ImplodeStats {
  size_t literals = 0;
  size_t matches = 0;
  size_t length2_matches = 0;
  size_t overlapping_matches = 0;  // length greater than distance
  unsigned longest_match = 0;
  unsigned farthest_distance = 0;
};

// dictionary_code is 4, 5 or 6 (1, 2 or 4 KiB); anything else throws
// std::invalid_argument.
std::vector<uint8_t> pkware_implode(std::span<const uint8_t> data, bool coded_literals, unsigned dictionary_code);
std::vector<uint8_t> pkware_implode(std::span<const uint8_t> data, bool coded_literals, unsigned dictionary_code,
                                    ImplodeStats& stats);

}  // namespace mpqtest
