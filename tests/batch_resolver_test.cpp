// SPDX-License-Identifier: MIT
// The batch resolver both lookups share: the table is asked for each
// distinct key once, in ascending order, and every key of the walk, in the
// walk's order and with its repeats, finds the value read for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mpq/tables/batch_resolver.h"

namespace {

struct Case {
  const char* what;
  std::vector<uint32_t> walk;       // keys as a walk meets them
  std::vector<uint32_t> ascending;  // what the table must be asked for, in order
};

TEST(BatchResolver, AsksEachKeyOnceAscendingAndMapsEveryWalkKeyBack) {
  const Case cases[] = {
      {"no keys", {}, {}},
      {"one key", {7}, {7}},
      {"met backwards", {9, 4, 2, 0}, {0, 2, 4, 9}},
      {"repeats, near and far", {5, 5, 1, 5, 3, 1}, {1, 3, 5}},
      {"the extremes of a 32-bit index", {0xFFFFFFFF, 0, 0xFFFFFFFE}, {0, 0xFFFFFFFE, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    mpq::BatchResolver<uint64_t> batch(c.walk);
    EXPECT_EQ(batch.ascending(), c.ascending) << c.what;
    ASSERT_EQ(batch.values().size(), c.ascending.size()) << c.what;
    // The pass: a value that tells which key it was read for.
    for (size_t i = 0; i < batch.ascending().size(); ++i) batch.values()[i] = uint64_t{batch.ascending()[i]} * 3 + 1;
    for (const uint32_t key : c.walk) {
      const uint64_t* value = batch.find(key);
      ASSERT_NE(value, nullptr) << c.what << ", key " << key;
      EXPECT_EQ(*value, uint64_t{key} * 3 + 1) << c.what << ", key " << key;
    }
  }
}

TEST(BatchResolver, AKeyOutsideTheBatchHasNoValue) {
  mpq::BatchResolver<int> batch({10, 20, 30});
  for (const uint32_t absent : {0u, 15u, 25u, 31u, 0xFFFFFFFFu}) EXPECT_EQ(batch.find(absent), nullptr) << absent;
  EXPECT_EQ(mpq::BatchResolver<int>(std::vector<uint32_t>{}).find(0), nullptr);
}

}  // namespace
