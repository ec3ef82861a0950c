// SPDX-License-Identifier: MIT
// The tool's one large allocation. Failure is a null result, never an
// exception. Kept in its own translation unit so tests can link a variant.
#pragma once

#include <cstddef>

void* obtain_memory(size_t size);
void release_memory(void* block);
