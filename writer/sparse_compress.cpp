// SPDX-License-Identifier: MIT
// Greedy zero-run coding: take the longest zero run at each point if it is
// worth a token, else gather literals until the next such run.
#include "writer/sparse_compress.h"

#include <limits>
#include <stdexcept>

namespace mpqtest {
namespace {

constexpr size_t kShortestRun = 3;
constexpr size_t kLongestRun = 0x7F + kShortestRun;
constexpr size_t kLongestLiteral = 0x80;
constexpr uint8_t kLiteralFlag = 0x80;

// Zero bytes at `at`, counted up to `limit`.
size_t zeros_at(std::span<const uint8_t> data, size_t at, size_t limit) {
  size_t end = at;
  while (end < data.size() && end - at < limit && data[end] == 0) ++end;
  return end - at;
}

void put_run(std::vector<uint8_t>& stream, size_t zeros) {
  stream.push_back(static_cast<uint8_t>(zeros - kShortestRun));
}

void put_literal(std::vector<uint8_t>& stream, std::span<const uint8_t> bytes) {
  stream.push_back(static_cast<uint8_t>(kLiteralFlag | (bytes.size() - 1)));
  stream.insert(stream.end(), bytes.begin(), bytes.end());
}

// Where the literal starting at `at` has to stop: before a run worth a
// token, or at the longest literal a token can carry.
size_t literal_end(std::span<const uint8_t> data, size_t at) {
  size_t end = at;
  while (end < data.size() && end - at < kLongestLiteral) {
    if (zeros_at(data, end, kShortestRun) == kShortestRun) break;
    ++end;
  }
  return end;
}

}  // namespace

std::vector<uint8_t> sparse_compress(std::span<const uint8_t> data) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("sparse_compress: longer than the 4-byte length allows");
  }
  const auto length = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> stream = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  size_t at = 0;
  while (at < data.size()) {
    const size_t zeros = zeros_at(data, at, kLongestRun);
    if (zeros >= kShortestRun) {
      put_run(stream, zeros);
      at += zeros;
      continue;
    }
    const size_t end = literal_end(data, at);
    put_literal(stream, data.subspan(at, end - at));
    at = end;
  }
  return stream;
}

}  // namespace mpqtest
