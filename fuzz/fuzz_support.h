// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: splitting an input into an expected
// output length and a payload, a crash that libFuzzer records as a finding
// when a contract is broken (the sanitizers catch the rest), piece sizes for
// feeding streams. The heap budget is in memory_budget.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/byte_order.h"

#include "mpq/common/failure_reason.h"

namespace fuzz {

// Aborts with a message: libFuzzer saves the input as a crash.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

inline void require(bool condition, const char* what) {
  if (!condition) broken(what);
}

// The reader's reason for a failure, for a message; "ok" when none.
inline void print_reason(const char* label, const mpq::FailureReason& reason) {
  const std::string_view check = reason.check != mpq::Check::none ? to_string(reason.check) : "ok";
  std::fprintf(stderr, "  %s: %.*s", label, static_cast<int>(check.size()), check.data());
  if (reason.sector != mpq::FailureReason::kNoSector) std::fprintf(stderr, " (sector %u)", reason.sector);
  std::fprintf(stderr, "\n");
}

// A contract broken by a read that failed, or by two reads that disagree:
// the message gives the reader's reasons.
[[noreturn]] inline void broken_with(const char* what, const mpq::FailureReason& reason) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  print_reason("reason", reason);
  std::abort();
}
[[noreturn]] inline void broken_with(const char* what, const mpq::FailureReason& first,
                                     const mpq::FailureReason& second) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  print_reason("first", first);
  print_reason("second", second);
  std::abort();
}

// Two outcomes that must agree; the message names both (their to_string).
template <typename Status>
void require_same(Status first, Status second, const char* what) {
  if (first == second) return;
  const std::string_view a = to_string(first), b = to_string(second);
  std::fprintf(stderr, "contract broken: %s: %.*s, then %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// The first two bytes (little-endian) choose the output length, so short,
// exact and long outputs are all reached; the rest is the decoder's input.
struct Split {
  size_t out_len = 0;
  std::span<const uint8_t> payload;
};

inline bool split_length(const uint8_t* data, size_t size, Split& split) {
  if (size < 2) return false;
  split.out_len = base::load_u16le(data);
  split.payload = std::span<const uint8_t>(data + 2, size - 2);
  return true;
}

// Piece sizes from 1 to `largest`, from a generator seeded by the input so a
// finding replays.
class PieceSizes {
 public:
  PieceSizes(uint32_t seed, uint32_t largest) : state_(seed), largest_(largest) {}
  size_t next(size_t left) {
    state_ = state_ * 1664525u + 1013904223u;
    const size_t size = 1 + (state_ >> 8) % largest_;
    return size < left ? size : left;
  }

 private:
  uint32_t state_;
  uint32_t largest_;
};

inline uint32_t seed_of(std::span<const uint8_t> bytes) {
  uint32_t seed = 2166136261u;
  for (const uint8_t b : bytes) seed = (seed ^ b) * 16777619u;
  return seed;
}

}  // namespace fuzz

