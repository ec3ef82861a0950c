// SPDX-License-Identifier: MIT
// The tool's one large allocation, from the C heap: a failure is a null
// result the caller examines, never an exception. Page-aligned, so that the
// copies into and out of it run at the speed of a plain block copy.
#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

constexpr size_t kPage = 4096;

}  // namespace

#ifdef _WIN32
void* obtain_memory(size_t size) { return _aligned_malloc(size, kPage); }

void release_memory(void* block) { _aligned_free(block); }
#else
// aligned_alloc wants a size that is a multiple of the alignment.
void* obtain_memory(size_t size) {
  if (size > SIZE_MAX - kPage) return nullptr;
  return std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage);
}

void release_memory(void* block) { std::free(block); }
#endif
