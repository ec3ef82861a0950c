// SPDX-License-Identifier: MIT
// PKWARE DCL "explode" of a whole buffer, the sectors' fast path: a 64-bit
// bit buffer refilled a word at a time, the lookup tables of
// pkware_codes.h, and match copies that write whole chunks where the
// output has room for them.
#include "codec/pkware_explode.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "codec/pkware_codes.h"

namespace codec {
namespace {

using namespace pkware;

// Input bits for the whole-buffer form, refilled from the input at most
// eight bytes at a time and never past its end.
class InputBits : public Bits {
 public:
  explicit InputBits(std::span<const uint8_t> in) : next_(in.data()), end_(in.data() + in.size()) {}

  bool has_word() const { return end_ - next_ >= 8; }
  // Needs has_word(); 56 real bits or more afterwards.
  void refill_from_word() {
    assert(has_word());
    next_ += Bits::refill_from_word(next_);
  }
  // 56 real bits or more afterwards unless the input ends sooner.
  void refill() { next_ += Bits::refill(next_, end_); }

 private:
  const uint8_t* next_;
  const uint8_t* end_;
};

// The fast copies below write whole chunks, so they may run past a match's
// end: at most 32 - 1 = 31 bytes (a 32-byte chunk begun at its last byte).
// They run only where out has this much room after the match; later output
// overwrites those bytes, and bytes past `produced` promise nothing.
constexpr size_t kCopySlack = 32;

// A match longer than its distance repeats what it is writing. Chunks of
// `kWidth` bytes stay exact when the distance is at least kWidth, since
// each chunk reads only bytes already written.
template <size_t kWidth>
void copy_chunks(uint8_t* to, const uint8_t* from, unsigned length) {
  for (unsigned i = 0; i < length; i += kWidth) std::memcpy(to + i, from + i, kWidth);
}

// The first 16 bytes of a period of `distance` (1 to 7) bytes at `from`.
// Little-endian: eight bytes loaded (those past the period are masked off),
// the period doubled in the word until it fills it, and the word stored
// three times a whole number of periods apart (8 - 8 % distance, 5 to 8),
// which covers 2 * 5 + 8 = 18 bytes or more.
VANTOREL_PKWARE_INLINE void short_period_pattern(const uint8_t* from, unsigned distance, uint8_t (&pattern)[24]) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t word;
    std::memcpy(&word, from, 8);
    word &= (uint64_t{1} << (8 * distance)) - 1;
    for (unsigned width = distance; width < 8; width *= 2) word |= word << (8 * width);
    const unsigned step = 8 - 8 % distance;
    std::memcpy(pattern, &word, 8);
    std::memcpy(pattern + step, &word, 8);
    std::memcpy(pattern + 2 * step, &word, 8);
  } else {
    for (unsigned i = 0, j = 0; i < 16; ++i) {
      pattern[i] = from[j];
      j = j + 1 == distance ? 0 : j + 1;
    }
  }
}

// A distance below 8 repeats its last `distance` bytes. 16 bytes of that
// period, starting at its first byte, are stored every largest multiple of
// the period that fits in 16, so every store starts at the period's start
// again (at most 16 - 1 = 15 bytes past the match). The eight bytes read
// from `from` lie inside out: from + 8 is at most to + 7, within the slack.
void copy_short_period(uint8_t* to, unsigned distance, unsigned length) {
  assert(distance >= 1 && distance < 8);
  const uint8_t* from = to - distance;
  uint8_t pattern[24];
  short_period_pattern(from, distance, pattern);
  const unsigned step = 16 - 16 % distance;
  for (unsigned i = 0; i < length; i += step) std::memcpy(to + i, pattern, 16);
}

// Needs out to hold length + kCopySlack bytes from `to` on.
VANTOREL_PKWARE_INLINE void copy_match_with_slack(uint8_t* to, unsigned distance, unsigned length) {
  assert(distance >= 1);
  const uint8_t* from = to - distance;
  if (distance >= 16 && length <= 16) {
    std::memcpy(to, from, 16);  // most matches, in one chunk
  } else if (distance >= 32) {
    copy_chunks<32>(to, from, length);
  } else if (distance >= 16) {
    copy_chunks<16>(to, from, length);
  } else if (distance >= 8) {
    copy_chunks<8>(to, from, length);
  } else {
    copy_short_period(to, distance, length);
  }
}

// `room` is what out holds from `to` on, at least `length`.
VANTOREL_PKWARE_INLINE void copy_match(uint8_t* to, unsigned distance, unsigned length, size_t room) {
  const uint8_t* from = to - distance;
  if (room >= size_t{length} + kCopySlack) {
    copy_match_with_slack(to, distance, length);
  } else if (distance >= length) {
    std::memcpy(to, from, length);
  } else {
    for (unsigned i = 0; i < length; ++i) to[i] = from[i];
  }
}

// How many tokens one refill (56 bits or more) serves when all but the last
// are literals: the longest literal takes 1 + 8 = 9 bits raw and 1 + 13 = 14
// coded, so 2 * 9 + 30 = 48 and 14 + 30 = 44 bits still fit, one literal
// more would not (3 * 9 + 30 = 57, 2 * 14 + 30 = 58).
template <bool kCodedLiterals>
constexpr unsigned kTokensPerRefill = 1 + (56 - kMaxTokenBits) / (kCodedLiterals ? 14 : 9);
static_assert(kTokensPerRefill<false> == 3 && kTokensPerRefill<true> == 2);

// Stores the literal in `token`; then, while the bits held still hold a
// whole token (the kTokensPerRefill-th at most), decodes the next into
// `token`, `before` keeping the bits before it. True when that one is a
// match or the end, for the caller to handle; false when the run of
// literals has used up the refill or the room, with none left undone.
template <bool kCodedLiterals, unsigned kTaken>
VANTOREL_PKWARE_INLINE bool take_after_literal(InputBits& bits, InputBits& before, Token& token,
                                               unsigned dictionary_code, uint8_t* begin, size_t& pos,
                                               size_t slack_end) {
  begin[pos++] = static_cast<uint8_t>(token.value);
  if constexpr (kTaken > kTokensPerRefill<kCodedLiterals>) {
    return false;
  } else {
    if (pos == slack_end) return false;
    assert(bits.count >= static_cast<int>(kMaxTokenBits));
    before = bits;
    token = take_token<kCodedLiterals>(bits, dictionary_code);
    if (token.length != 0) return true;
    return take_after_literal<kCodedLiterals, kTaken + 1>(bits, before, token, dictionary_code, begin, pos,
                                                          slack_end);
  }
}

// The stream, as this loop reads it. Bits are taken from each byte lowest
// first, and a field of n bits arrives lowest bit first.
//
//   byte 0   literal mode. 0: a literal is its byte, 8 bits as they stand.
//            1: a literal is a code of 4 to 13 bits (kLiteralCodeLengths,
//            shortest for the commonest characters of English text).
//   byte 1   dictionary code, 4, 5 or 6: the window is 64 << code bytes
//            (1, 2 or 4 KiB), and the code is how many low bits a
//            distance carries.
//   tokens   one flag bit, then:
//     0      a literal.
//     1      a match. First its length: a code of 2 to 7 bits for one of
//            16 symbols, each a base and 0 to 8 extra bits added to it
//            (kLengthBase, kLengthExtra: lengths 2 to 519, where 519 is
//            not a match but the end of the stream). Then its distance: a
//            code of 2 to 8 bits for one of 64 symbols, the high part of
//            distance - 1, then the low part in as many bits as the
//            dictionary code says, except after a length of 2, which
//            always takes 2: a two-byte match is only worth sending when
//            it costs fewer bits than two raw literals (2 * 9 = 18), and
//            with 6 low bits it could take 1 + 3 + 8 + 6 = 18, with 2 at
//            most 14. So length-2 matches reach back at most 64 << 2 =
//            256 bytes. The match copies `length` bytes from `distance`
//            back, so a distance shorter than the length repeats the bytes
//            it has just written.
//
// The codes are canonical Huffman codes (shorter first, then by symbol)
// sent with every bit inverted; pkware_codes.h builds the lookup tables
// from the lengths alone, the bits as they arrive. The longest token is a
// match with the longest length code, extra bits, distance code and low
// bits: 1 + 7 + 8 + 8 + 6 = 30 bits (kMaxTokenBits).
//
// Input that ends without the end code is corrupt, wherever it ends: the
// real streams of the shared fixtures all end with the end code in their
// last byte, so no real stream justifies guessing that a cut one was whole.
// Bytes after the end code are left unread, as a stream's end is its code.
template <bool kCodedLiterals>
DecodeStatus explode(InputBits& bits, unsigned dictionary_code, std::span<uint8_t> out, size_t& produced,
                     base::Check& check) {
  uint8_t* const begin = out.data();
  const size_t capacity = out.size();
  size_t pos = 0;
  // Far from the input's end no token overruns: while 8 input bytes are
  // left, a refill from a word before every token leaves 56 bits or more
  // (kMaxTokenBits is 30), with no branch to guess. A token leaves at least
  // 56 - 30 = 26 bits, so count stays within [0, 64) for the next refill.
  // While pos is below slack_end, out has more than kCopySlack bytes of
  // room, so a literal fits; a match is copied here only when it fits with
  // the slack and reaches no further back than the output's start. Any
  // other token (the end code among them: its distance is kNoDistance) is
  // put back and left to the careful loop, which decides it exactly.
  const size_t slack_end = capacity >= kCopySlack ? capacity - kCopySlack : 0;
  while (bits.has_word() && pos < slack_end) {
    bits.refill_from_word();
    InputBits before = bits;
    Token token = take_token<kCodedLiterals>(bits, dictionary_code);
    // After literals the bits left still hold a whole token for a while
    // (kTokensPerRefill): runs of literals, common in real sectors, pay for
    // fewer refills and loop checks.
    if (token.length == 0 &&
        !take_after_literal<kCodedLiterals, 2>(bits, before, token, dictionary_code, begin, pos, slack_end)) {
      continue;
    }
    assert(!bits.overrun());
    if (token.value > pos || token.length > slack_end - pos) {
      bits = before;
      break;
    }
    copy_match_with_slack(begin + pos, token.value, token.length);
    pos += token.length;
  }
  // Near an end, every token is checked against both.
  for (;;) {
    bits.refill();
    const Token token = take_token<kCodedLiterals>(bits, dictionary_code);
    if (bits.overrun()) {
      check = base::Check::pkware_end_code_missing;
      break;
    }
    if (token.length == 0) {
      if (pos == capacity) {
        check = base::Check::pkware_longer_than_output;
        break;
      }
      begin[pos++] = static_cast<uint8_t>(token.value);
      continue;
    }
    if (token.length == kEndLength) {
      produced = pos;
      return DecodeStatus::ok;
    }
    if (token.value > pos) {
      check = base::Check::pkware_distance_past_start;
      break;
    }
    if (token.length > capacity - pos) {
      check = base::Check::pkware_longer_than_output;
      break;
    }
    copy_match(begin + pos, token.value, token.length, capacity - pos);
    pos += token.length;
  }
  produced = pos;
  return DecodeStatus::corrupt;
}

}  // namespace

DecodeStatus pkware_explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced,
                            base::Check& check) {
  produced = 0;
  check = base::Check::none;
  if (in.size() < 2) {
    check = base::Check::pkware_header_cut;
    return DecodeStatus::corrupt;
  }
  const uint8_t literal_mode = in[0];
  const uint8_t dictionary_code = in[1];
  if (!valid_header(literal_mode, dictionary_code)) {
    check = base::Check::pkware_header_invalid;
    return DecodeStatus::corrupt;
  }
  InputBits bits(in.subspan(2));
  return literal_mode == 1 ? explode<true>(bits, dictionary_code, out, produced, check)
                           : explode<false>(bits, dictionary_code, out, produced, check);
}

DecodeStatus pkware_explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  base::Check unused;
  return pkware_explode(in, out, produced, unused);
}

}  // namespace codec
