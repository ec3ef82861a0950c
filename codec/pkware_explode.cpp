// PKWARE DCL "explode": a 64-bit bit buffer fed bytewise (least significant
// bit first) and lookup tables built at compile time, so decoding never
// allocates and never walks a code bit by bit.
#include "codec/pkware_explode.h"

#include <bit>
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

  // At least 56 real bits afterwards unless the input ends sooner, so any
  // token (kMaxTokenBits, 30) decodes from one refill.
  void refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);
      if constexpr (std::endian::native == std::endian::big) word = byteswap(word);
      held |= word << count;
      next_ += (63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count <= 56 && next_ < end_) {
      held |= uint64_t{*next_++} << count;
      count += 8;
    }
  }

 private:
  static uint64_t byteswap(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
  }

  const uint8_t* next_;
  const uint8_t* end_;
};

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

// Input that ends without the end code is corrupt, wherever it ends: every
// PKWARE stream in the shared fixtures ends with the end code in its last
// byte, so no real stream justifies guessing that a cut one was whole.
// Bytes after the end code are left unread, as a stream's end is its code.
template <bool kCodedLiterals>
DecodeStatus explode(InputBits& bits, unsigned dictionary_code, std::span<uint8_t> out, size_t& produced) {
  uint8_t* const begin = out.data();
  const size_t capacity = out.size();
  size_t pos = 0;
  for (;;) {
    bits.refill();
    const Token token = take_token<kCodedLiterals>(bits, dictionary_code);
    if (bits.overrun()) break;
    if (token.length == 0) {
      if (pos == capacity) break;
      begin[pos++] = static_cast<uint8_t>(token.value);
      continue;
    }
    if (token.length == kEndLength) {
      produced = pos;
      return DecodeStatus::ok;
    }
    if (token.value > pos || token.length > capacity - pos) break;
    copy_match(begin + pos, token.value, token.length, capacity - pos);
    pos += token.length;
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
  if (!valid_header(literal_mode, dictionary_code)) return DecodeStatus::corrupt;
  InputBits bits(in.subspan(2));
  return literal_mode == 1 ? explode<true>(bits, dictionary_code, out, produced)
                           : explode<false>(bits, dictionary_code, out, produced);
}

}  // namespace codec
