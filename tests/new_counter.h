// SPDX-License-Identifier: MIT
// Counts calls of the global operator new in the test binary that links
// new_counter.cpp, so a test can show a decoder allocates nothing.
#pragma once

#include <cstddef>

namespace mpqtest {

size_t news_so_far();

}  // namespace mpqtest
