// SPDX-License-Identifier: MIT
// The 64-bit name hash of the HET table: Bob Jenkins' public-domain
// hashlittle2 over the name, lower-cased (ASCII) with '/' turned into '\'.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace mpq {

// hashlittle2: primary and secondary are the initial values in, the results out.
void hashlittle2(std::span<const uint8_t> bytes, uint32_t& primary, uint32_t& secondary);

// (secondary << 32) | primary with initial values 2 and 1, over the normalised name.
uint64_t het_name_hash(std::string_view name);

}  // namespace mpq
