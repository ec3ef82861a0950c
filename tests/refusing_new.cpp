// SPDX-License-Identifier: MIT
// Kept in its own file so the compiler does not inline the replacements into
// callers and mistake the malloc/free pairing for a mismatch.
#include "tests/refusing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Every replaced operator draws on one process-wide count, which a Refusal sets when built and
// lifts when destroyed. The throwing forms turn a null from the shared path into bad_alloc, and
// each delete ends in free to match the malloc underneath.
constexpr int64_t kUnlimited = -1;
std::atomic<int64_t> g_allowed{kUnlimited};  // allocations still granted; -1: all
std::atomic<bool> g_refused{false};

void* refusable_new(size_t size) {
  // Zero is sticky: after Refusal(2) calls see 2, then 1, then 0, and from there each one is
  // refused. A negative count passes both tests and is never lowered.
  const int64_t allowed = g_allowed.load();
  if (allowed == 0) {
    g_refused = true;
    return nullptr;
  }
  if (allowed > 0) g_allowed.store(allowed - 1);
  // malloc(0) may return null, which throwing_new would take for a refusal.
  return std::malloc(size == 0 ? 1 : size);
}

void* throwing_new(size_t size) {
  if (void* memory = refusable_new(size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

namespace mpqtest {

Refusal::Refusal(int64_t count) {
  // Cleared before the count is set, so a refusal under the new count is not wiped.
  g_refused = false;
  g_allowed = count;
}
Refusal::~Refusal() { g_allowed = kUnlimited; }
bool Refusal::refused_any() const { return g_refused; }

}  // namespace mpqtest

void* operator new(size_t size) { return throwing_new(size); }
void* operator new[](size_t size) { return throwing_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return refusable_new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return refusable_new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
