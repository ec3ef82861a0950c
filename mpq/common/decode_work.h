// SPDX-License-Identifier: MIT
// The work the reader's decoders have done: bytes produced by every stage of
// every stream, intermediate streams included, since the program began. Tests
// and the fuzz targets read it before and after a read or a lookup to check
// that the work stays in proportion to what the archive holds; the reader
// never decides anything by it. One relaxed add per decoder step.
#pragma once

#include <atomic>
#include <cstdint>

namespace mpq {

namespace decode_work_detail {
inline std::atomic<uint64_t> decoded{0};
}  // namespace decode_work_detail

inline void count_decoded(uint64_t bytes) {
  decode_work_detail::decoded.fetch_add(bytes, std::memory_order_relaxed);
}

inline uint64_t decoded_bytes() { return decode_work_detail::decoded.load(std::memory_order_relaxed); }

}  // namespace mpq
