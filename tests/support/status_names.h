// SPDX-License-Identifier: MIT
// GoogleTest prints the reader's and the decoders' outcomes by name (their
// to_string) in failure messages, instead of as raw bytes, and a reader's
// reason for its last failure as its check and sector. Include it in a test
// that compares outcomes.
#pragma once

#include <ostream>

#include "codec/decode_status.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/status.h"

namespace mpq {
inline void PrintTo(Status status, std::ostream* out) { *out << to_string(status); }
inline std::ostream& operator<<(std::ostream& out, const FailureReason& reason) {
  out << to_string(reason.check);
  if (reason.sector != FailureReason::kNoSector) out << " (sector " << reason.sector << ")";
  return out;
}
}  // namespace mpq

namespace base {
inline void PrintTo(Check check, std::ostream* out) { *out << to_string(check); }
}  // namespace base

namespace codec {
inline void PrintTo(DecodeStatus status, std::ostream* out) { *out << to_string(status); }
}  // namespace codec
