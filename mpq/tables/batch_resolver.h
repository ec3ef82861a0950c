// SPDX-License-Identifier: MIT
// Resolves a batch of keys (indexes into one table of entries, in the order a
// walk met them, repeats allowed) with one ascending pass over the table:
// the keys are sorted and made distinct, the caller reads one value a key in
// that order, and each key of the walk then finds its value. The table is
// read forward once whatever order the walk met its entries in, and memory
// is the batch's (a key and a value a distinct key), never the table's: the
// rule that keeps both lookups flat.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace mpq {

template <typename Value>
class BatchResolver {
 public:
  BatchResolver() = default;
  explicit BatchResolver(std::vector<uint32_t> keys) : keys_(std::move(keys)) {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    values_.resize(keys_.size());
  }

  // The distinct keys, ascending: the order in which to read the table.
  const std::vector<uint32_t>& ascending() const { return keys_; }
  // One value a key of ascending(), in its order, for the pass to fill.
  std::vector<Value>& values() { return values_; }

  // The value read for key; nullptr when key was not in the batch.
  const Value* find(uint32_t key) const {
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (at == keys_.end() || *at != key) return nullptr;
    return &values_[static_cast<size_t>(at - keys_.begin())];
  }

 private:
  std::vector<uint32_t> keys_;
  std::vector<Value> values_;
};

}  // namespace mpq
