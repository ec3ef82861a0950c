// SPDX-License-Identifier: MIT
// A stand-in for platform/memory.cpp that refuses every allocation, linked
// into vantorel_nomem so the tool's out-of-memory path can be run for real.
#include "platform/memory.h"

#include <cstdlib>

void* obtain_memory(size_t) { return nullptr; }

void release_memory(void* block) { std::free(block); }
