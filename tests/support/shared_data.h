// SPDX-License-Identifier: MIT
// Where the real archives and the published vectors are: both are kept
// beside a clone, never inside it, so a clone alone builds and runs every
// other test. A test that needs them starts with VANTOREL_NEEDS_FIXTURES()
// or VANTOREL_NEEDS_VECTORS(), which skips it with one line naming what is
// missing and the option that points at it.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace mpqtest {

const std::string& fixtures_dir();  // -DVANTOREL_FIXTURES
const std::string& vectors_dir();   // -DVANTOREL_VECTORS

// Empty when present; otherwise the skip line.
std::string missing_fixtures();
std::string missing_vectors();

}  // namespace mpqtest

#define VANTOREL_SKIP_WHEN_MISSING(missing)                      \
  do {                                                            \
    if (const std::string why = (missing); !why.empty()) {        \
      GTEST_SKIP() << why;                                        \
    }                                                             \
  } while (false)
#define VANTOREL_NEEDS_FIXTURES() VANTOREL_SKIP_WHEN_MISSING(::mpqtest::missing_fixtures())
#define VANTOREL_NEEDS_VECTORS() VANTOREL_SKIP_WHEN_MISSING(::mpqtest::missing_vectors())
