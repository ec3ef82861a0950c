// SPDX-License-Identifier: MIT
// Replaces the global operator new/delete with counting versions over
// malloc/free. Kept in its own file so the compiler does not inline them
// into callers and mistake the pairing for a mismatch.
#include "tests/new_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_news{0};
}  // namespace

namespace mpqtest {

size_t news_so_far() { return g_news.load(); }

}  // namespace mpqtest

void* operator new(size_t size) {
  ++g_news;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++g_news;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
