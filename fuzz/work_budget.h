// SPDX-License-Identifier: MIT
// The reader's work budget as a fuzzing contract: the bytes its decoders
// produce for one piece of work (every stage of every stream, intermediate
// streams included: mpq::decoded_bytes) may not exceed a fixed multiple of
// the input's size, plus a fixed multiple of the output delivered, plus a
// bounded amount before the first byte. More is a finding: the reader did
// work that what the input holds does not justify (a stream that runs ahead
// of its output, a restart per piece).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "mpq/common/decode_work.h"
#include "mpq/common/failure_reason.h"

namespace fuzz {

struct WorkBudget {
  uint64_t per_input_byte = 0;
  uint64_t per_delivered_byte = 0;
  uint64_t before_first_byte = 0;

  uint64_t allows(uint64_t input_size, uint64_t delivered) const {
    return per_input_byte * input_size + per_delivered_byte * delivered + before_first_byte;
  }
};

// Counts the decoded bytes from its making on.
class WorkMeter {
 public:
  WorkMeter() : start_(mpq::decoded_bytes()) {}
  uint64_t decoded() const { return mpq::decoded_bytes() - start_; }

  void check(const WorkBudget& budget, uint64_t input_size, uint64_t delivered, const char* what,
             const mpq::FailureReason& reason) const {
    const uint64_t done = decoded();
    const uint64_t allowed = budget.allows(input_size, delivered);
    if (done <= allowed) return;
    std::fprintf(stderr,
                 "contract broken: work budget exceeded (%s): %llu bytes decoded for an input of %llu bytes and "
                 "%llu delivered, %llu allowed\n",
                 what, static_cast<unsigned long long>(done), static_cast<unsigned long long>(input_size),
                 static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(allowed));
    print_reason("reason", reason);
    std::abort();
  }

 private:
  uint64_t start_;
};

}  // namespace fuzz
