// PKWARE DCL "explode": a 64-bit bit buffer fed bytewise (least significant
// bit first) and lookup tables built at compile time, so decoding never
// allocates and never walks a code bit by bit.
#include "codec/pkware_explode.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace codec {
namespace {

constexpr unsigned kEndLength = 519;
constexpr unsigned kLengthCodeBits = 7;    // longest length code
constexpr unsigned kDistanceCodeBits = 8;  // longest distance code
constexpr unsigned kPrimaryBits = 8;       // literal codes up to this long resolve in one look
constexpr unsigned kSecondaryBits = 5;     // the rest of a literal code, up to 13 bits

constexpr std::array<uint8_t, 16> kLengthCodeLengths = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
constexpr std::array<uint16_t, 16> kLengthBase = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::array<uint8_t, 16> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

constexpr std::array<uint8_t, 64> distance_code_lengths() {
  std::array<uint8_t, 64> lengths{};
  constexpr std::pair<uint8_t, int> kRuns[] = {{2, 1}, {4, 2}, {5, 4}, {6, 15}, {7, 26}, {8, 16}};
  size_t symbol = 0;
  for (const auto& [length, count] : kRuns) {
    for (int i = 0; i < count; ++i) lengths[symbol++] = length;
  }
  return lengths;
}
constexpr std::array<uint8_t, 64> kDistanceCodeLengths = distance_code_lengths();

constexpr std::array<uint8_t, 256> literal_code_lengths() {
  constexpr uint8_t kFirst128[128] = {
      11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,  //
      12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  //
      4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,   //
      7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,  //
      12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,   //
      7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,   //
      12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,   //
      6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12};
  constexpr uint8_t kLast32[32] = {13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,
                                   13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13};
  std::array<uint8_t, 256> lengths{};
  for (size_t i = 0; i < 256; ++i) {
    lengths[i] = i < 128 ? kFirst128[i] : i < 176 ? 13 : i < 224 ? 12 : kLast32[i - 224];
  }
  return lengths;
}
constexpr std::array<uint8_t, 256> kLiteralCodeLengths = literal_code_lengths();

// The bits of each symbol's code as they arrive in the buffer: canonical
// codes, first bit in bit 0, every bit inverted.
template <size_t N>
constexpr std::array<uint16_t, N> stream_patterns(const std::array<uint8_t, N>& lengths) {
  std::array<uint16_t, N> patterns{};
  unsigned code = 0;
  for (unsigned length = 1; length <= 16; ++length) {
    for (size_t symbol = 0; symbol < N; ++symbol) {
      if (lengths[symbol] != length) continue;
      unsigned reversed = 0;
      for (unsigned bit = 0; bit < length; ++bit) reversed |= ((code >> (length - 1 - bit)) & 1u) << bit;
      patterns[symbol] = static_cast<uint16_t>(~reversed & ((1u << length) - 1));
      ++code;
    }
    code <<= 1;
  }
  return patterns;
}

struct LengthEntry {
  uint8_t code_bits;  // 0: no code starts with these bits
  uint8_t extra_bits;
  uint16_t base;
};

struct SymbolEntry {
  uint8_t code_bits;  // 0: no code starts with these bits
  uint8_t symbol;
};

// A literal: its symbol and full code length, or (sub set) the offset of the
// secondary table that finishes a code longer than kPrimaryBits.
struct LiteralEntry {
  uint16_t value;
  uint8_t code_bits;
  uint8_t sub;
};

// Every table index whose low `length` bits are `pattern`.
template <typename Entry, size_t Extent, typename Fill>
constexpr void fill_matching(std::span<Entry, Extent> table, unsigned pattern, unsigned length, Fill fill) {
  for (size_t index = pattern; index < table.size(); index += size_t{1} << length) fill(table[index]);
}

constexpr std::array<LengthEntry, 1u << kLengthCodeBits> length_table() {
  std::array<LengthEntry, 1u << kLengthCodeBits> table{};
  const auto patterns = stream_patterns(kLengthCodeLengths);
  for (size_t s = 0; s < 16; ++s) {
    fill_matching(std::span(table), patterns[s], kLengthCodeLengths[s],
                  [&](LengthEntry& e) { e = {kLengthCodeLengths[s], kLengthExtra[s], kLengthBase[s]}; });
  }
  return table;
}

constexpr std::array<SymbolEntry, 1u << kDistanceCodeBits> distance_table() {
  std::array<SymbolEntry, 1u << kDistanceCodeBits> table{};
  const auto patterns = stream_patterns(kDistanceCodeLengths);
  for (size_t s = 0; s < 64; ++s) {
    fill_matching(std::span(table), patterns[s], kDistanceCodeLengths[s], [&](SymbolEntry& e) {
      e = {kDistanceCodeLengths[s], static_cast<uint8_t>(s)};
    });
  }
  return table;
}

// How many primary indices begin a literal code too long for them.
constexpr size_t long_literal_prefixes() {
  const auto patterns = stream_patterns(kLiteralCodeLengths);
  std::array<bool, 1u << kPrimaryBits> is_prefix{};
  for (size_t s = 0; s < 256; ++s) {
    if (kLiteralCodeLengths[s] > kPrimaryBits) is_prefix[patterns[s] & ((1u << kPrimaryBits) - 1)] = true;
  }
  size_t count = 0;
  for (const bool b : is_prefix) count += b;
  return count;
}

struct LiteralTables {
  std::array<LiteralEntry, 1u << kPrimaryBits> primary{};
  std::array<LiteralEntry, long_literal_prefixes() << kSecondaryBits> secondary{};
};

constexpr LiteralTables literal_tables() {
  LiteralTables t;
  const auto patterns = stream_patterns(kLiteralCodeLengths);
  constexpr unsigned kPrimaryMask = (1u << kPrimaryBits) - 1;
  uint16_t next_secondary = 0;
  for (uint16_t s = 0; s < 256; ++s) {
    const uint8_t length = kLiteralCodeLengths[s];
    const auto literal = [&](LiteralEntry& e) { e = {s, length, 0}; };
    if (length <= kPrimaryBits) {
      fill_matching(std::span(t.primary), patterns[s], length, literal);
      continue;
    }
    LiteralEntry& link = t.primary[patterns[s] & kPrimaryMask];
    if (link.sub == 0) {
      link = {next_secondary, 0, 1};
      next_secondary += 1u << kSecondaryBits;
    }
    const auto part = std::span(t.secondary).subspan(link.value, size_t{1} << kSecondaryBits);
    fill_matching(part, patterns[s] >> kPrimaryBits, length - kPrimaryBits, literal);
  }
  return t;
}

constexpr auto kLengthTable = length_table();
constexpr auto kDistanceTable = distance_table();
constexpr LiteralTables kLiteralTables = literal_tables();

// Complete codes leave no index unfilled, so a lookup never finds a hole.
template <typename Table>
constexpr bool all_filled(const Table& table) {
  for (const auto& e : table) {
    if constexpr (requires { e.sub; }) {
      if (e.code_bits == 0 && e.sub == 0) return false;
    } else if (e.code_bits == 0) {
      return false;
    }
  }
  return true;
}
static_assert(all_filled(kLengthTable) && all_filled(kDistanceTable));
static_assert(all_filled(kLiteralTables.primary) && all_filled(kLiteralTables.secondary));

// Holds up to 64 bits; `count` says how many are real input. Bits above it
// are zero or the input's next bytes, never anything past the input, so a
// token may be decoded from them first and rejected after if count went
// negative.
class BitBuffer {
 public:
  explicit BitBuffer(std::span<const uint8_t> in) : next_(in.data()), end_(in.data() + in.size()) {}

  // At least 56 real bits afterwards unless the input ends sooner; a token
  // never needs more than 30.
  void refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);
      if constexpr (std::endian::native == std::endian::big) word = byteswap(word);
      bits_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56 && next_ < end_) {
      bits_ |= uint64_t{*next_++} << count_;
      count_ += 8;
    }
  }

  unsigned peek(unsigned n) const { return static_cast<unsigned>(bits_ & ((uint64_t{1} << n) - 1)); }
  void skip(unsigned n) {
    bits_ >>= n;
    count_ -= static_cast<int>(n);
  }
  unsigned take(unsigned n) {
    const unsigned value = peek(n);
    skip(n);
    return value;
  }
  bool overrun() const { return count_ < 0; }

 private:
  static uint64_t byteswap(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
  }

  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  int count_ = 0;
};

template <bool kCodedLiterals>
unsigned take_literal(BitBuffer& bits) {
  if constexpr (!kCodedLiterals) {
    return bits.take(8);
  } else {
    LiteralEntry e = kLiteralTables.primary[bits.peek(kPrimaryBits)];
    if (e.sub) e = kLiteralTables.secondary[e.value + (bits.peek(kPrimaryBits + kSecondaryBits) >> kPrimaryBits)];
    bits.skip(e.code_bits);
    return e.value;
  }
}

unsigned take_length(BitBuffer& bits) {
  const LengthEntry e = kLengthTable[bits.peek(kLengthCodeBits)];
  bits.skip(e.code_bits);
  return e.base + bits.take(e.extra_bits);
}

unsigned take_distance(BitBuffer& bits, unsigned length, unsigned dictionary_code) {
  const SymbolEntry e = kDistanceTable[bits.peek(kDistanceCodeBits)];
  bits.skip(e.code_bits);
  const unsigned low_bits = length == 2 ? 2 : dictionary_code;
  return (unsigned{e.symbol} << low_bits) + bits.take(low_bits) + 1;
}

// A match longer than its distance repeats what it is writing. Eight bytes
// at a time is still exact when the distance is at least eight, since every
// chunk reads only bytes already written; the last chunk may run up to 7
// bytes past the match, so it is used only where out has that room (bytes
// that later output overwrites). Shorter distances go byte by byte.
void copy_match(uint8_t* to, unsigned distance, unsigned length, size_t room) {
  const uint8_t* from = to - distance;
  if (distance >= 8 && room >= size_t{length} + 8) {
    for (unsigned i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
  } else if (distance >= length) {
    std::memcpy(to, from, length);
  } else if (distance == 1) {
    std::memset(to, *from, length);
  } else {
    for (unsigned i = 0; i < length; ++i) to[i] = from[i];
  }
}

// Input that ends without the end code is corrupt, wherever it ends: all
// 1506 PKWARE streams in the shared fixtures end with the end code in their
// last byte, so no real stream justifies guessing that a cut one was whole.
// Bytes after the end code are left unread, as a stream's end is its code.
template <bool kCodedLiterals>
DecodeStatus explode(BitBuffer& bits, unsigned dictionary_code, std::span<uint8_t> out, size_t& produced) {
  uint8_t* const begin = out.data();
  const size_t capacity = out.size();
  size_t pos = 0;
  for (;;) {
    bits.refill();
    if (bits.take(1) == 0) {
      const unsigned literal = take_literal<kCodedLiterals>(bits);
      if (bits.overrun() || pos == capacity) break;
      begin[pos++] = static_cast<uint8_t>(literal);
      continue;
    }
    const unsigned length = take_length(bits);
    if (length == kEndLength) {
      if (bits.overrun()) break;
      produced = pos;
      return DecodeStatus::ok;
    }
    const unsigned distance = take_distance(bits, length, dictionary_code);
    if (bits.overrun() || distance > pos || length > capacity - pos) break;
    copy_match(begin + pos, distance, length, capacity - pos);
    pos += length;
  }
  produced = pos;
  return DecodeStatus::corrupt;
}

}  // namespace

DecodeStatus pkware_explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  if (in.size() < 2) return DecodeStatus::corrupt;
  const uint8_t literal_mode = in[0];
  const uint8_t dictionary_code = in[1];
  if (literal_mode > 1 || dictionary_code < 4 || dictionary_code > 6) return DecodeStatus::corrupt;
  BitBuffer bits(in.subspan(2));
  return literal_mode == 1 ? explode<true>(bits, dictionary_code, out, produced)
                           : explode<false>(bits, dictionary_code, out, produced);
}

}  // namespace codec
