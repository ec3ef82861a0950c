// SPDX-License-Identifier: MIT
// Extracts a member through the seven archive operations, the way the tool
// does: open archive, open file, size, reads of up to 4 MiB, close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpqtest {

enum class Extraction { ok, archive_not_opened, file_not_found, size_failed, read_failed, too_many_bytes };

const char* to_string(Extraction e);

Extraction extract_member(const std::string& archive_path, const std::string& name,
                          std::vector<uint8_t>& contents, uint32_t locale = 0x409);

}  // namespace mpqtest
