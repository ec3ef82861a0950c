// SPDX-License-Identifier: MIT
// Reading through the reader's own API, for tests that look below the seven
// operations: open an image in memory, read a member whole in pieces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mpq/common/failure_reason.h"
#include "mpq/reader.h"

namespace mpqtest {

mpq::Status open_image(const std::vector<uint8_t>& image, std::shared_ptr<const mpq::Archive>& archive);

// Looks name up for locale and reads it in pieces of piece_size; corrupt
// when the pieces do not add up to the reported size. When a read fails and
// reason is given, it receives the reader's reason (for failure messages).
mpq::Status read_member(const std::shared_ptr<const mpq::Archive>& archive, const std::string& name,
                        uint16_t locale, size_t piece_size, std::vector<uint8_t>& out,
                        mpq::FailureReason* reason = nullptr);

}  // namespace mpqtest
