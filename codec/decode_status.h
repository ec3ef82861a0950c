// SPDX-License-Identifier: MIT
// The one contract every decoder keeps: it reads only inside its input,
// writes only inside its output, and reports how many bytes it produced.
// ok means the stream decoded completely into at most out.size() bytes; a
// stream that would produce more than fits is corrupt, never cut short.
//
// Streaming decoders (a single unit or a compressed table, decoded piece by
// piece as the reads go) keep the same bounds and add one outcome, `more`:
// they stopped because `out` is full or `in` is used up before the stream's
// end, and take up where they stopped at the next call. Their step is
//   DecodeStatus step(std::span<const uint8_t> in, bool in_is_last,
//                     std::span<uint8_t> out, size_t& consumed, size_t& produced);
// consumed and produced say how much of `in` and `out` the call used (bytes
// of `in` not consumed are offered again at the next call); in_is_last says
// no input follows `in`, so running out of it before the end is corrupt.
// ok: the stream ended; reset() before another stream. no_memory: the
// bytes the call reports consumed are kept, and the same stream may be
// stepped again once memory is there (a reader retries after running out).
// to_string names each outcome for tests and fuzz messages.
#pragma once

#include <string_view>

namespace codec {

enum class DecodeStatus {
  ok,
  corrupt,    // malformed, truncated, or longer than the output
  no_memory,  // the decoder's own state could not be had
  more,       // streaming only: out is full or in is used up; call again
};

constexpr std::string_view to_string(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::ok: return "ok";
    case DecodeStatus::corrupt: return "corrupt";
    case DecodeStatus::no_memory: return "no_memory";
    case DecodeStatus::more: return "more";
  }
  return "unknown status";  // only a value cast from outside the enum
}

}  // namespace codec
