// SPDX-License-Identifier: MIT
// zlib streams through one z_stream that lives as long as the ZlibStream:
// initialised on first use, reset per stream, so streams after the first
// allocate nothing (zlib keeps its window across inflateReset).
#include "codec/zlib_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace codec {
namespace {

// zlib counts in uInt; larger spans are fed in pieces of this size.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();

uInt chunk(size_t remaining) { return static_cast<uInt>(std::min(remaining, kMaxChunk)); }

}  // namespace

struct ZlibStream::State {
  z_stream stream{};
  bool ready = false;

  bool ensure_ready() {
    if (!ready) ready = inflateInit(&stream) == Z_OK;
    return ready;
  }
};

ZlibStream::ZlibStream() : state_(std::make_unique<State>()) {}

ZlibStream::~ZlibStream() {
  if (state_->ready) inflateEnd(&state_->stream);
}

void ZlibStream::reset() { fresh_ = true; }

DecodeStatus ZlibStream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                              size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  if (!state_->ensure_ready()) return DecodeStatus::no_memory;
  z_stream& s = state_->stream;
  if (fresh_) {
    if (inflateReset(&s) != Z_OK) return DecodeStatus::corrupt;
    fresh_ = false;
  }
  uint8_t no_room = 0;
  s.next_in = const_cast<Bytef*>(in.data());
  s.next_out = out.empty() ? &no_room : out.data();
  for (;;) {
    s.avail_in = chunk(in.size() - consumed);
    s.avail_out = chunk(out.size() - produced);
    const uInt offered_in = s.avail_in;
    const uInt offered_out = s.avail_out;
    const int rc = ::inflate(&s, Z_NO_FLUSH);
    consumed += offered_in - s.avail_in;
    produced += offered_out - s.avail_out;
    if (rc == Z_STREAM_END) return DecodeStatus::ok;
    if (rc == Z_MEM_ERROR) return DecodeStatus::no_memory;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return DecodeStatus::corrupt;
    // inflate stops only when one side is used up (or a side is larger
    // than one uInt, handled by going round again).
    if (produced == out.size()) return DecodeStatus::more;
    if (consumed == in.size()) return in_is_last ? DecodeStatus::corrupt : DecodeStatus::more;
  }
}

}  // namespace codec
