// SPDX-License-Identifier: MIT
// How the codec tests hand a decoder its input and output, whole or piece by
// piece as the readers do, in one place so that every decoder gets the same
// feedings: one-byte, random, fixed and whole pieces, empty calls, outputs
// of exactly the size asked for.
//
// Every output a decoder is given, a whole buffer or one piece, is exactly
// the size asked for and followed by kGuardBytes of a pattern, checked after
// each call: a decoder that writes past its output fails in every build,
// not only where the sanitizers watch. Every input piece is a heap block of
// its exact size, so the sanitizers see a read past it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/decode_status.h"

namespace mpqtest {

inline constexpr size_t kGuardBytes = 64;

// Varies from byte to byte, so that a stray copy of output or of zeros is
// unlikely to leave it as it was.
constexpr uint8_t guard_byte(size_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 0x3B)); }

// `size` bytes of output, then the guard.
class GuardedOutput {
 public:
  explicit GuardedOutput(size_t size) : size_(size), buffer_(size + kGuardBytes) {
    for (size_t i = 0; i < kGuardBytes; ++i) buffer_[size + i] = guard_byte(i);
  }
  std::span<uint8_t> span() { return {buffer_.data(), size_}; }
  bool guard_intact() const {
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (buffer_[size_ + i] != guard_byte(i)) return false;
    }
    return true;
  }
  // The first `n` bytes (at most the output's size).
  std::vector<uint8_t> first(size_t n) const {
    return {buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(n, size_))};
  }

 private:
  size_t size_;
  std::vector<uint8_t> buffer_;
};

struct Decoded {
  codec::DecodeStatus status;
  size_t produced;
  std::vector<uint8_t> out;  // the first `produced` bytes
};

// A whole-buffer decode, `decode(in, out, produced)`, into exactly out_len
// bytes.
template <typename Decode>
Decoded decode_whole(Decode&& decode, const std::vector<uint8_t>& input, size_t out_len) {
  const std::vector<uint8_t> in(input.begin(), input.end());
  GuardedOutput out(out_len);
  size_t produced = SIZE_MAX;
  const codec::DecodeStatus status = decode(std::span<const uint8_t>(in), out.span(), produced);
  EXPECT_TRUE(out.guard_intact()) << "wrote past an output of " << out_len << " bytes";
  EXPECT_LE(produced, out_len);
  return {status, std::min(produced, out_len), out.first(produced)};
}

// How one side of a stream is cut: pieces of a fixed size, sizes from a
// fixed random sequence (1 to 300), or one piece.
struct Pieces {
  enum Kind { fixed, random, whole } kind;
  size_t size;  // fixed only
};
constexpr Pieces pieces_of(size_t size) { return {Pieces::fixed, size}; }
inline constexpr Pieces kRandomPieces{Pieces::random, 0};
inline constexpr Pieces kWhole{Pieces::whole, 0};

inline std::string pieces_name(const Pieces& p) {
  switch (p.kind) {
    case Pieces::fixed: return std::to_string(p.size) + "-byte pieces";
    case Pieces::random: return "random pieces";
    case Pieces::whole: return "whole";
  }
  return "?";
}

// A deterministic generator, so every run cuts the same pieces.
class PieceSizes {
 public:
  PieceSizes(const Pieces& pieces, uint32_t seed) : pieces_(pieces), state_(seed) {}
  size_t next(size_t left) {
    size_t size = left;
    if (pieces_.kind == Pieces::fixed) size = pieces_.size;
    if (pieces_.kind == Pieces::random) {
      state_ = state_ * 1664525u + 1013904223u;
      size = 1 + (state_ >> 8) % 300;
    }
    return std::min(size, left);
  }

 private:
  Pieces pieces_;
  uint32_t state_;
};

struct Feeding {
  Pieces in;
  Pieces out;
  bool empty_calls;  // a call with no input and no output before every step
};

inline std::string feeding_name(const Feeding& f) {
  return "in " + pieces_name(f.in) + ", out " + pieces_name(f.out) + (f.empty_calls ? ", empty calls" : "");
}

// The feedings every streaming decoder is tried with.
inline const Feeding kFeedings[] = {
    {pieces_of(1), pieces_of(1), false}, {pieces_of(1), kWhole, false},
    {kWhole, pieces_of(1), false},       {kRandomPieces, kRandomPieces, false},
    {kRandomPieces, pieces_of(1), true}, {kWhole, kWhole, false},
};

// Feeds `input` to `stream` (anything with the streaming step of
// codec/decode_status.h), reset by the caller, into at most out_len bytes.
// Input not consumed is offered again; a full output is offered empty, so a
// stream that ends with input only (a checksum, a marker) can still reach
// its end. A stream still asking for output once all of it is used is
// longer than the output: corrupt, as the whole-buffer forms say.
//
// Each input piece ends where a heap block ends: the pieces that end with
// the input lie in one copy of it, the others are copied alone. Each output
// piece is the start of one buffer, the guard written right after it.
// Neither is made anew for the large pieces at every step, which under the
// sanitizers would cost more than the decoding.
template <typename Stream>
Decoded decode_streaming(Stream& stream, const std::vector<uint8_t>& input, size_t out_len, const Feeding& feeding,
                         uint32_t seed = 1) {
  using codec::DecodeStatus;
  PieceSizes in_sizes(feeding.in, seed);
  PieceSizes out_sizes(feeding.out, seed + 1);
  const std::vector<uint8_t> whole_input(input.begin(), input.end());
  std::vector<uint8_t> out_buffer(out_len + kGuardBytes);
  std::vector<uint8_t> out;
  size_t in_pos = 0;
  const auto result = [&](DecodeStatus status) { return Decoded{status, out.size(), out}; };
  // Every call but a final one consumes or produces a byte.
  for (size_t calls = 0; calls <= input.size() + out_len + 2; ++calls) {
    if (feeding.empty_calls) {
      size_t consumed = SIZE_MAX, produced = SIZE_MAX;
      const DecodeStatus status = stream.step({}, false, {}, consumed, produced);
      EXPECT_EQ(codec::to_string(status), codec::to_string(DecodeStatus::more)) << "an empty call";
      EXPECT_EQ(consumed + produced, 0u) << "an empty call";
    }
    const size_t in_size = in_sizes.next(input.size() - in_pos);
    const bool in_is_last = in_pos + in_size == input.size();
    std::vector<uint8_t> short_piece;
    std::span<const uint8_t> in(whole_input.data() + in_pos, in_size);
    if (!in_is_last) {
      short_piece.assign(in.begin(), in.end());
      in = short_piece;
    }
    const size_t room = out_sizes.next(out_len - out.size());
    for (size_t i = 0; i < kGuardBytes; ++i) out_buffer[room + i] = guard_byte(i);
    const auto guard_intact = [&] {
      for (size_t i = 0; i < kGuardBytes; ++i) {
        if (out_buffer[room + i] != guard_byte(i)) return false;
      }
      return true;
    };
    size_t consumed = SIZE_MAX, produced = SIZE_MAX;
    const DecodeStatus status =
        stream.step(in, in_is_last, std::span<uint8_t>(out_buffer.data(), room), consumed, produced);
    EXPECT_LE(consumed, in.size());
    EXPECT_LE(produced, room);
    const bool intact = guard_intact();
    EXPECT_TRUE(intact) << "wrote past an output piece of " << room << " bytes, " << out.size()
                        << " bytes into the output";
    if (consumed > in.size() || produced > room || !intact) return result(DecodeStatus::corrupt);
    in_pos += consumed;
    out.insert(out.end(), out_buffer.begin(), out_buffer.begin() + static_cast<std::ptrdiff_t>(produced));
    if (status != DecodeStatus::more) return result(status);
    if (consumed == 0 && produced == 0) {
      EXPECT_EQ(out.size(), out_len) << "more, with input and output to spare, yet no progress";
      return result(DecodeStatus::corrupt);
    }
  }
  ADD_FAILURE() << "the stream took more calls than it has bytes";
  return result(DecodeStatus::corrupt);
}

}  // namespace mpqtest
