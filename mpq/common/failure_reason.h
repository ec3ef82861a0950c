// SPDX-License-Identifier: MIT
// Why the last failure happened: which check failed, and at which sector when
// there is one. For tests and fuzz messages only; the tool never shows it.
// Recording is two stores: no allocation, no formatting.
#pragma once

#include <cstdint>

#include "base/check.h"
#include "mpq/common/status.h"

namespace mpq {

using base::Check;

struct FailureReason {
  static constexpr uint32_t kNoSector = UINT32_MAX;
  Check check = Check::none;  // none while nothing failed
  uint32_t sector = kNoSector;
};

// Records the check that failed and hands its status on:
//   if (length > room) return failed(failure_, Status::corrupt, Check::sector_stored_longer);
inline Status failed(FailureReason& reason, Status status, Check check,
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
