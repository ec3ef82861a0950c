// The one contract every decoder keeps: it reads only inside its input,
// writes only inside its output, and reports how many bytes it produced.
// ok means the stream decoded completely into at most out.size() bytes; a
// stream that would produce more than fits is corrupt, never cut short.
#pragma once

namespace codec {

enum class DecodeStatus {
  ok,
  corrupt,    // malformed, truncated, or longer than the output
  no_memory,  // the decoder's own state could not be had
};

}  // namespace codec
