// SPDX-License-Identifier: MIT
// A greedy PKWARE DCL encoder over hash chains of two-byte prefixes. Its code
// tables are written out here again, from the published code lengths, rather
// than shared with the decoder, so a mistake in one does not hide in both.
#include "writer/pkware_implode.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/byte_order.h"

namespace mpqtest {
namespace {

// Turns a buffer into one PKWARE DCL stream: two header bytes, then literals and matches, then an
// end code. At each step the main loop asks MatchFinder for the longest earlier copy and writes
// either one literal or a length and distance pair through BitWriter. A position is inserted into
// the finder only after the search there, so candidates lie strictly before it. The code tables
// are built once from their code lengths and are constant afterwards.
constexpr unsigned kMaxLength = 518;
// The last length symbol spans 264 to 519 with its 8 extra bits. Its top value ends the stream, so
// matches stop at 518.
constexpr unsigned kEndLength = 519;
constexpr unsigned kMaxLength2Distance = 256;  // 6 distance-symbol bits and 2 low bits
constexpr unsigned kChainSteps = 256;          // enough for test data, keeps the worst case linear

constexpr std::array<uint8_t, 16> kLengthCodeLengths = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
// Indexed by symbol, so 3 comes before 2. With the extra bits, the ranges cover 2 to 519 without
// gaps or overlaps.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

constexpr std::array<uint8_t, 256> kLiteralCodeLengths = {
    11, 12, 12, 12, 12, 12, 12, 12, 12,  8,  7, 12, 12,  7, 12, 12,  //   0- 15
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  //  16- 31
     4, 10,  8, 12, 10, 12, 10,  8,  7,  7,  8,  9,  7,  6,  7,  8,  //  32- 47
     7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8, 12, 11,  7,  9, 11,  //  48- 63
    12,  6,  7,  6,  6,  5,  7,  8,  8,  6, 11,  9,  6,  7,  6,  6,  //  64- 79
     7, 11,  6,  6,  6,  7,  9,  8,  9,  9, 11,  8, 11,  9, 12,  8,  //  80- 95
    12,  5,  6,  6,  6,  5,  6,  6,  6,  5, 11,  7,  5,  6,  5,  5,  //  96-111
     6, 10,  5,  5,  5,  5,  8,  7,  8,  8, 10, 11, 11, 12, 12, 12,  // 112-127
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 128-143
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 144-159
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 160-175
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 176-191
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 192-207
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 208-223
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 224-239
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 240-255
};

struct Code {
  uint16_t value;  // canonical, most significant bit sent first
  uint8_t length;
};

// Canonical codes: shorter first, equal lengths by symbol.
template <size_t N>
std::array<Code, N> canonical_codes(const std::array<uint8_t, N>& lengths) {
  std::array<Code, N> codes{};
  unsigned next = 0;
  for (uint8_t length = 1; length <= 13; ++length) {
    for (size_t symbol = 0; symbol < N; ++symbol) {
      if (lengths[symbol] == length) codes[symbol] = {static_cast<uint16_t>(next++), length};
    }
    // Moving to the next length appends a zero bit. For the length codes, symbol 0 gets 00, next
    // goes from 1 to 2, and symbols 1 to 3 get 010, 011 and 100.
    next <<= 1;
  }
  return codes;
}

// One 2, two 4s, four 5s, fifteen 6s, twenty-six 7s, sixteen 8s.
std::array<uint8_t, 64> distance_code_lengths() {
  struct Run {
    uint8_t length;
    int count;
  };
  constexpr Run kRuns[] = {{2, 1}, {4, 2}, {5, 4}, {6, 15}, {7, 26}, {8, 16}};
  std::array<uint8_t, 64> lengths{};
  size_t symbol = 0;
  for (const Run& run : kRuns) {
    // The run counts add up to 64, so this fills the array exactly.
    for (int i = 0; i < run.count; ++i) lengths[symbol++] = run.length;
  }
  return lengths;
}

const std::array<Code, 16> kLengthCodes = canonical_codes(kLengthCodeLengths);
const std::array<Code, 256> kLiteralCodes = canonical_codes(kLiteralCodeLengths);
const std::array<Code, 64> kDistanceCodes = canonical_codes(distance_code_lengths());

// Packs bits into bytes from the lowest bit up. Full bytes are appended at once; the destructor
// appends a last partial byte, its unused high bits 0.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  ~BitWriter() {
    if (used_ > 0) out_.push_back(static_cast<uint8_t>(pending_));
  }

  // Plain values go least significant bit first.
  void put(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put_bit((value >> i) & 1u);
  }
  // Codes go most significant bit first, each bit inverted.
  void put_code(Code code) {
    // A code 010 of length 3 goes out as the bits 1, 0, 1.
    for (unsigned i = code.length; i-- > 0;) put_bit(((code.value >> i) & 1u) ^ 1u);
  }

 private:
  void put_bit(unsigned bit) {
    pending_ |= bit << used_;
    if (++used_ == 8) {
      out_.push_back(static_cast<uint8_t>(pending_));
      pending_ = 0;
      used_ = 0;
    }
  }

  std::vector<uint8_t>& out_;
  unsigned pending_ = 0;
  unsigned used_ = 0;
};

// Writes the flag bit 1, the symbol's code and the offset into its range: length 20 takes symbol
// 10 (base 16) and the value 4 in 3 extra bits. A length outside 2 to 519 would write nothing.
void put_length(BitWriter& w, unsigned length) {
  for (unsigned s = 0; s < 16; ++s) {
    if (length >= kLengthBase[s] && length - kLengthBase[s] < (1u << kLengthExtra[s])) {
      w.put(1, 1);
      w.put_code(kLengthCodes[s]);
      w.put(length - kLengthBase[s], kLengthExtra[s]);
      return;
    }
  }
}

// The distance is stored less one, split into a six-bit symbol and plain low bits. Distance 300
// with dictionary code 6 gives d = 299: symbol 4, low bits 43.
void put_match(BitWriter& w, unsigned length, unsigned distance, unsigned dictionary_code) {
  put_length(w, length);
  const unsigned low_bits = length == 2 ? 2 : dictionary_code;
  const unsigned d = distance - 1;
  w.put_code(kDistanceCodes[d >> low_bits]);
  w.put(d & ((1u << low_bits) - 1), low_bits);
}

struct Match {
  unsigned length = 0;
  unsigned distance = 0;
};

// Most recent positions first, so the first of equal lengths is the nearest.
class MatchFinder {
 public:
  // head_ holds the latest position for each two-byte value, and previous_ links a position to the
  // one before it with the same two bytes; -1 ends a chain.
  MatchFinder(std::span<const uint8_t> data, unsigned window)
      : data_(data), window_(window), head_(1u << 16, -1), previous_(data.size(), -1) {}

  // Length 0 means no usable match, which the caller turns into a literal.
  Match longest(size_t pos) const {
    Match best;
    if (pos + 2 > data_.size()) return best;
    const size_t limit = std::min<size_t>(kMaxLength, data_.size() - pos);
    int32_t candidate = head_[key(pos)];
    for (unsigned step = 0; candidate >= 0 && step < kChainSteps; ++step) {
      const size_t distance = pos - static_cast<size_t>(candidate);
      // Candidates only get older along the chain, so the rest are out of reach too.
      if (distance > window_) break;
      // The comparison may run past pos, so a match can overlap itself: ten equal bytes become one
      // literal and a match of length 9 at distance 1.
      size_t length = 0;
      while (length < limit && data_[candidate + length] == data_[pos + length]) ++length;
      // A two-byte match has only 2 low bits, so a distance of 257 would index past the 64
      // distance codes in put_match.
      const bool usable = length >= 3 || (length == 2 && distance <= kMaxLength2Distance);
      if (usable && length > best.length) best = {static_cast<unsigned>(length), static_cast<unsigned>(distance)};
      if (length == limit) break;
      candidate = previous_[static_cast<size_t>(candidate)];
    }
    return best;
  }

  // Each position goes in once, in rising order; a second insert would link it to itself. The last
  // byte has no two-byte prefix and is skipped.
  void insert(size_t pos) {
    if (pos + 2 > data_.size()) return;
    int32_t& head = head_[key(pos)];
    previous_[pos] = head;
    head = static_cast<int32_t>(pos);
  }

 private:
  // Reads two bytes, so callers first check that pos + 2 is within the data.
  unsigned key(size_t pos) const { return base::load_u16le(&data_[pos]); }

  std::span<const uint8_t> data_;
  size_t window_;
  std::vector<int32_t> head_;
  std::vector<int32_t> previous_;
};

void count_match(ImplodeStats& stats, const Match& m) {
  ++stats.matches;
  stats.length2_matches += m.length == 2;
  stats.overlapping_matches += m.length > m.distance;
  stats.longest_match = std::max(stats.longest_match, m.length);
  stats.farthest_distance = std::max(stats.farthest_distance, m.distance);
}

}  // namespace

std::vector<uint8_t> pkware_implode(std::span<const uint8_t> data, bool coded_literals, unsigned dictionary_code,
                                    ImplodeStats& stats) {
  if (dictionary_code < 4 || dictionary_code > 6) throw std::invalid_argument("dictionary code must be 4, 5 or 6");
  // MatchFinder keeps positions as int32_t, with negative values meaning none.
  if (data.size() > INT32_MAX) throw std::invalid_argument("input too large for the test encoder");
  stats = {};
  std::vector<uint8_t> out = {static_cast<uint8_t>(coded_literals ? 1 : 0), static_cast<uint8_t>(dictionary_code)};
  {
    // The writer lives in an inner block so that its destructor adds the last partial byte before
    // `out` is returned.
    BitWriter w(out);
    MatchFinder finder(data, 64u << dictionary_code);
    size_t pos = 0;
    while (pos < data.size()) {
      const Match m = finder.longest(pos);
      if (m.length == 0) {
        w.put(0, 1);
        if (coded_literals) {
          w.put_code(kLiteralCodes[data[pos]]);
        } else {
          w.put(data[pos], 8);
        }
        ++stats.literals;
        finder.insert(pos++);
        continue;
      }
      put_match(w, m.length, m.distance, dictionary_code);
      count_match(stats, m);
      // Positions inside the match are inserted as well, so later matches can start there.
      for (unsigned i = 0; i < m.length; ++i) finder.insert(pos++);
    }
    // The end code has no distance after it. Empty input gives 4 bytes: the header, then 1 flag
    // bit, a 7-bit code and 8 extra bits.
    put_length(w, kEndLength);
  }
  return out;
}

std::vector<uint8_t> pkware_implode(std::span<const uint8_t> data, bool coded_literals, unsigned dictionary_code) {
  ImplodeStats stats;
  return pkware_implode(data, coded_literals, dictionary_code, stats);
}

}  // namespace mpqtest
