// SPDX-License-Identifier: MIT
// Why the last failure happened: which check failed, and at which sector when
// there is one. For tests and fuzz messages only; the tool never shows it.
// Static text, so recording is two stores: no allocation, no formatting.
#pragma once

#include <cstdint>

#include "mpq/status.h"

namespace mpq {

struct FailureReason {
  static constexpr uint32_t kNoSector = UINT32_MAX;
  const char* check = nullptr;  // a string literal naming the check; null while nothing failed
  uint32_t sector = kNoSector;
};

// Records the check that failed and hands its status on:
//   if (length > room) return failed(failure_, Status::corrupt, "sector longer than its room");
inline Status failed(FailureReason& reason, Status status, const char* check,
                     uint32_t sector = FailureReason::kNoSector) {
  reason.check = check;
  reason.sector = sector;
  return status;
}

// Takes on the reason a part below gave for status, adding the sector when
// this level knows it.
inline Status passed_on(FailureReason& reason, Status status, const FailureReason& from,
                        uint32_t sector = FailureReason::kNoSector) {
  reason.check = from.check;
  reason.sector = sector != FailureReason::kNoSector ? sector : from.sector;
  return status;
}

}  // namespace mpq
