// The tool's one large allocation, from the C heap: a failure is a null
// result the caller examines, never an exception.
#include "platform/memory.h"

#include <cstdlib>

void* obtain_memory(size_t size) { return std::malloc(size); }

void release_memory(void* block) { std::free(block); }
