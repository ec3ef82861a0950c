// SPDX-License-Identifier: MIT
// Internal to the PKWARE decoders: the code tables, built at compile time,
// and the decoding of one token from a bit buffer. Both forms of the decoder
// (whole buffer and streaming) read every token through here.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

// The token and copy steps run once per token in the decoders' loops,
// where a call would cost as much as the step; compilers do not always
// inline them on their own.
#if defined(_MSC_VER)
#define VANTOREL_PKWARE_INLINE __forceinline
#else
#define VANTOREL_PKWARE_INLINE [[gnu::always_inline]] inline
#endif

namespace codec::pkware {

inline constexpr unsigned kEndLength = 519;       // the length that ends the stream
inline constexpr unsigned kLengthCodeBits = 7;    // longest length code
inline constexpr unsigned kDistanceCodeBits = 8;  // longest distance code
inline constexpr unsigned kPrimaryBits = 8;       // literal codes up to this long resolve in one look
inline constexpr unsigned kSecondaryBits = 5;     // the rest of a literal code, up to 13 bits

inline constexpr std::array<uint8_t, 16> kLengthCodeLengths = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
inline constexpr std::array<uint16_t, 16> kLengthBase = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr std::array<uint8_t, 16> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

constexpr std::array<uint8_t, 64> distance_code_lengths() {
  std::array<uint8_t, 64> lengths{};
  constexpr std::pair<uint8_t, int> kRuns[] = {{2, 1}, {4, 2}, {5, 4}, {6, 15}, {7, 26}, {8, 16}};
  size_t symbol = 0;
  for (const auto& [length, count] : kRuns) {
    for (int i = 0; i < count; ++i) lengths[symbol++] = length;
  }
  return lengths;
}
inline constexpr std::array<uint8_t, 64> kDistanceCodeLengths = distance_code_lengths();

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
inline constexpr std::array<uint8_t, 256> kLiteralCodeLengths = literal_code_lengths();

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

// A match's length code and extra bits, counted from the match's flag bit:
// the extra bits start at bit `extra_shift`, and the next field at bit
// `total_bits`.
struct LengthEntry {
  uint8_t extra_shift;  // 0: no code starts with these bits
  uint8_t total_bits;
  uint16_t base;
  uint16_t extra_mask;
};

// A distance code with its low bits: distance = base + the low bits, which
// start at bit `code_bits`; the next field starts at bit `total_bits`. The
// low bits' count is the table's, so the entry stays four bytes (an index
// scaled by the load itself).
struct DistanceEntry {
  uint16_t base;
  uint8_t code_bits;  // 0: no code starts with these bits
  uint8_t total_bits;
};
static_assert(sizeof(DistanceEntry) == 4);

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
                  [&](LengthEntry& e) {
                    const unsigned code_end = 1 + kLengthCodeLengths[s];
                    e = {static_cast<uint8_t>(code_end), static_cast<uint8_t>(code_end + kLengthExtra[s]),
                         kLengthBase[s], static_cast<uint16_t>((1u << kLengthExtra[s]) - 1)};
                  });
  }
  return table;
}

// One table for each count of low bits: 2 (any match of length 2), then
// the dictionary codes 4, 5 and 6 (every other length).
using DistanceTable = std::array<DistanceEntry, 1u << kDistanceCodeBits>;

constexpr std::array<DistanceTable, 4> distance_tables() {
  std::array<DistanceTable, 4> tables{};
  const auto patterns = stream_patterns(kDistanceCodeLengths);
  constexpr unsigned kLowBits[4] = {2, 4, 5, 6};
  for (size_t t = 0; t < 4; ++t) {
    const unsigned low_bits = kLowBits[t];
    for (unsigned s = 0; s < 64; ++s) {
      const uint8_t code_bits = kDistanceCodeLengths[s];
      fill_matching(std::span(tables[t]), patterns[s], code_bits, [&](DistanceEntry& e) {
        e = {static_cast<uint16_t>((s << low_bits) + 1), code_bits, static_cast<uint8_t>(code_bits + low_bits)};
      });
    }
  }
  return tables;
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

inline constexpr auto kLengthTable = length_table();
inline constexpr auto kDistanceTables = distance_tables();
inline constexpr LiteralTables kLiteralTables = literal_tables();

// Complete codes leave no index unfilled, so a lookup never finds a hole.
template <typename Table>
constexpr bool all_filled(const Table& table) {
  for (const auto& e : table) {
    if constexpr (requires { e.sub; }) {
      if (e.code_bits == 0 && e.sub == 0) return false;
    } else if constexpr (requires { e.extra_shift; }) {
      if (e.extra_shift == 0) return false;
    } else if (e.code_bits == 0) {
      return false;
    }
  }
  return true;
}
static_assert(all_filled(kLengthTable) && all_filled(kDistanceTables[0]) && all_filled(kDistanceTables[1]) &&
              all_filled(kDistanceTables[2]) && all_filled(kDistanceTables[3]));
static_assert(all_filled(kLiteralTables.primary) && all_filled(kLiteralTables.secondary));

// The first look at a token, one lookup of kFirstBits bits, finishes what
// fits in them: a raw literal with its flag (1 + 8 = 9 bits), a literal
// code of up to 10 bits, or a match's length code and extra bits (every
// length up to 23, whose code and extra take at most 7 + 3 bits). The
// rest, the end code included, is finished by the lookups that follow.
inline constexpr unsigned kFirstBits = 11;

enum class FirstKind : uint8_t { literal, match, longer };

struct FirstEntry {
  uint16_t value;  // the literal's byte, or the match's length
  uint8_t bits;    // how many bits the entry accounts for
  FirstKind kind;
};

template <bool kCodedLiterals>
constexpr std::array<FirstEntry, 1u << kFirstBits> first_table() {
  std::array<FirstEntry, 1u << kFirstBits> table{};
  for (unsigned index = 0; index < table.size(); ++index) {
    FirstEntry& e = table[index];
    e = {0, 0, FirstKind::longer};
    const unsigned after_flag = index >> 1;
    if ((index & 1) == 0 && !kCodedLiterals) {
      e = {static_cast<uint16_t>(after_flag & 0xFF), 9, FirstKind::literal};
    } else if ((index & 1) == 0) {
      LiteralEntry l = kLiteralTables.primary[after_flag & ((1u << kPrimaryBits) - 1)];
      // The known bits past the primary ones decide a code only when its
      // length leaves none unknown.
      if (l.sub) l = kLiteralTables.secondary[l.value + (after_flag >> kPrimaryBits)];
      if (1u + l.code_bits <= kFirstBits) e = {l.value, static_cast<uint8_t>(1 + l.code_bits), FirstKind::literal};
    } else {
      const LengthEntry l = kLengthTable[after_flag & ((1u << kLengthCodeBits) - 1)];
      const unsigned length = l.base + ((index >> l.extra_shift) & l.extra_mask);
      if (l.total_bits <= kFirstBits && length != kEndLength) {
        e = {static_cast<uint16_t>(length), l.total_bits, FirstKind::match};
      }
    }
  }
  return table;
}

template <bool kCodedLiterals>
inline constexpr auto kFirstTable = first_table<kCodedLiterals>();

// Bits not yet used, the next one in bit 0, and how many of them are real
// input. Bits above `count` are zero or input not yet counted, never
// anything else, so a token may be decoded from them first and rejected
// after if `count` went negative.
struct Bits {
  uint64_t held = 0;
  int count = 0;

  unsigned peek(unsigned n) const { return static_cast<unsigned>(held & ((uint64_t{1} << n) - 1)); }
  void skip(unsigned n) {
    held >>= n;
    count -= static_cast<int>(n);
  }
  unsigned take(unsigned n) {
    const unsigned value = peek(n);
    skip(n);
    return value;
  }
  bool overrun() const { return count < 0; }

  // `next` holds at least 8 bytes and count is below 64. One unaligned load
  // adds (63 - count) / 8 whole bytes, so count ends between 56 and 63
  // (count | 56), enough for any token (kMaxTokenBits, 30). Returns how many
  // bytes it took.
  size_t refill_from_word(const uint8_t* next) {
    assert(count >= 0 && count < 64);
    uint64_t word;
    std::memcpy(&word, next, 8);
    if constexpr (std::endian::native == std::endian::big) word = byteswap(word);
    held |= word << count;
    const size_t taken = static_cast<size_t>(63 - count) >> 3;
    count |= 56;
    return taken;
  }

  // Whole bytes of [next, end) until count reaches 56 or the input ends;
  // returns how many it took. Count stays below 64.
  size_t refill(const uint8_t* next, const uint8_t* end) {
    if (count >= 56) return 0;
    if (end - next >= 8) return refill_from_word(next);
    const uint8_t* const start = next;
    while (count < 56 && next < end) {
      held |= uint64_t{*next++} << count;
      count += 8;
    }
    return static_cast<size_t>(next - start);
  }

 private:
  static uint64_t byteswap(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
  }
};

// The most bits one token can take: a match with the longest length code
// and extra bits and the longest distance code and low bits,
// 1 + 7 + 8 + 8 + 6 = 30 (a literal takes at most 1 + 13 = 14).
inline constexpr unsigned kMaxTokenBits = 1 + kLengthCodeBits + 8 + kDistanceCodeBits + 6;
static_assert(kMaxTokenBits == 30);

// After the literal's flag bit.
template <bool kCodedLiterals>
VANTOREL_PKWARE_INLINE unsigned take_literal(Bits& bits) {
  if constexpr (!kCodedLiterals) {
    return bits.take(8);
  } else {
    LiteralEntry e = kLiteralTables.primary[bits.peek(kPrimaryBits)];
    if (e.sub) e = kLiteralTables.secondary[e.value + (bits.peek(kPrimaryBits + kSecondaryBits) >> kPrimaryBits)];
    bits.skip(e.code_bits);
    return e.value;
  }
}

// One token: a literal (length 0), the end (kEndLength) or a match.
struct Token {
  unsigned length;
  unsigned value;  // the literal's byte, the match's distance, or kNoDistance for the end
};

// The end's distance: farther than any output, so a check of a match's
// reach alone never lets the end through as a match.
inline constexpr unsigned kNoDistance = ~0u;

// Decodes whatever the bits say; the caller checks bits.overrun() after.
template <bool kCodedLiterals>
VANTOREL_PKWARE_INLINE Token take_token(Bits& bits, unsigned dictionary_code) {
  if constexpr (!kCodedLiterals) {
    // A raw literal is its flag and its byte as they stand: no table to
    // wait for, so the next token's bits are known one shift later.
    if ((bits.held & 1) == 0) {
      const unsigned byte = static_cast<unsigned>(bits.held >> 1) & 0xFF;
      bits.skip(9);
      return {0, byte};
    }
  }
  const FirstEntry first = kFirstTable<kCodedLiterals>[bits.peek(kFirstBits)];
  unsigned length = first.value;
  // Raw literals never get here, so their table's literal entries go unasked.
  if (kCodedLiterals && first.kind == FirstKind::literal) {
    bits.skip(first.bits);
    return {0, length};
  }
  if (first.kind == FirstKind::match) {
    bits.skip(first.bits);
  } else if (bits.take(1) == 0) {
    return {0, take_literal<kCodedLiterals>(bits)};
  } else {
    const LengthEntry l = kLengthTable[bits.peek(kLengthCodeBits)];
    bits.skip(l.extra_shift - 1);
    length = l.base + bits.take(l.total_bits - l.extra_shift);
    if (length == kEndLength) return {length, kNoDistance};
  }
  // Both picks hang on one comparison, which the compiler makes two
  // conditional moves.
  const bool short_match = length == 2;
  const DistanceTable& table = kDistanceTables[short_match ? 0 : dictionary_code - 3];
  const unsigned low_mask = short_match ? 3u : (1u << dictionary_code) - 1;
  const DistanceEntry d = table[bits.peek(kDistanceCodeBits)];
  const unsigned distance = d.base + (static_cast<unsigned>(bits.held >> d.code_bits) & low_mask);
  bits.skip(d.total_bits);
  return {length, distance};
}

// The header's two bytes: literal mode 0 (raw bytes) or 1 (coded), and
// dictionary code 4, 5 or 6 (1, 2 or 4 KiB windows).
inline bool valid_header(uint8_t literal_mode, uint8_t dictionary_code) {
  return literal_mode <= 1 && dictionary_code >= 4 && dictionary_code <= 6;
}

// The farthest a match reaches: the largest distance symbol and low bits
// with the 4 KiB dictionary, (63 << 6) + 63 + 1.
inline constexpr unsigned kMaxDistance = (63u << 6) + 63 + 1;
static_assert(kMaxDistance == 4096);

}  // namespace codec::pkware
