// SPDX-License-Identifier: MIT
// The reader's memory budget as a fuzzing contract: live heap bytes are
// tracked through the sanitizer allocator's hooks, and an allocation that
// takes them past the budget set for the current input is a finding (the
// input is saved as a crash). Counts malloc and operator new alike.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace budget_detail {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> limit{INT64_MAX};
inline std::atomic<bool> tripped{false};

inline void on_malloc(const volatile void*, size_t size) {
  const int64_t now = live += static_cast<int64_t>(size);
  if (now > limit.load(std::memory_order_relaxed) && !tripped.exchange(true)) {
    std::fprintf(stderr, "contract broken: memory budget exceeded (allocation of %zu bytes)\n", size);
    std::abort();
  }
}

inline void on_free(const volatile void* memory) {
  if (memory != nullptr) live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(memory)));
}

inline bool install() {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return true;
}
inline const bool installed = install();
}  // namespace budget_detail

// From now on, live bytes may grow by at most `bytes` above what they are.
inline void set_memory_budget(uint64_t bytes) {
  budget_detail::limit = budget_detail::live.load() + static_cast<int64_t>(bytes);
}

// Allows `bytes` more than the budget set last.
inline void widen_memory_budget(uint64_t bytes) { budget_detail::limit += static_cast<int64_t>(bytes); }

inline void end_memory_budget() { budget_detail::limit = INT64_MAX; }

// A budget for one scope: set on entry, ended on exit.
class HeapBudget {
 public:
  explicit HeapBudget(uint64_t bytes) { set_memory_budget(bytes); }
  ~HeapBudget() { end_memory_budget(); }
  HeapBudget(const HeapBudget&) = delete;
  HeapBudget& operator=(const HeapBudget&) = delete;
};

}  // namespace fuzz
