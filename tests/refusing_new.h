// SPDX-License-Identifier: MIT
// A replacement operator new (tests/refusing_new.cpp, linked into one test
// binary) that can be told to grant the next N allocations and refuse every
// one after them: the throwing forms throw std::bad_alloc, the nothrow forms
// return null.
#pragma once

#include <cstdint>

namespace mpqtest {

// Grants the next `count` allocations and refuses the rest, while in scope.
class Refusal {
 public:
  explicit Refusal(int64_t count);
  ~Refusal();
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;
  // Whether an allocation was refused since the scope began.
  bool refused_any() const;
};

}  // namespace mpqtest
