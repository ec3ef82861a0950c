// zlib streams through one z_stream that lives as long as the inflater:
// initialised once, reset per call, so sectors after the first allocate
// nothing (zlib keeps its window across inflateReset).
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

struct ZlibInflater::State {
  z_stream stream{};
  bool ready = false;

  bool ensure_ready() {
    if (!ready) ready = inflateInit(&stream) == Z_OK;
    return ready;
  }
};

ZlibInflater::ZlibInflater() : state_(std::make_unique<State>()) { state_->ensure_ready(); }

ZlibInflater::~ZlibInflater() {
  if (state_->ready) inflateEnd(&state_->stream);
}

DecodeStatus ZlibInflater::inflate(std::span<const uint8_t> in, std::span<uint8_t> out,
                                   size_t& produced) {
  produced = 0;
  // A failed init is retried here, so one refused allocation does not
  // spoil the inflater for good.
  if (!state_->ensure_ready()) return DecodeStatus::no_memory;
  z_stream& s = state_->stream;
  if (inflateReset(&s) != Z_OK) return DecodeStatus::corrupt;

  // zlib refuses a null output pointer even with no room; an empty output
  // still has to let an empty stream reach its end.
  uint8_t no_room = 0;
  uint8_t* const out_begin = out.empty() ? &no_room : out.data();
  size_t in_left = in.size();
  size_t out_left = out.size();
  s.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct
  s.next_out = out_begin;

  for (;;) {
    s.avail_in = chunk(in_left);
    s.avail_out = chunk(out_left);
    const uInt offered_in = s.avail_in;
    const uInt offered_out = s.avail_out;
    const int rc = ::inflate(&s, Z_NO_FLUSH);
    in_left -= offered_in - s.avail_in;
    out_left -= offered_out - s.avail_out;
    produced = out.size() - out_left;
    if (rc == Z_STREAM_END) return DecodeStatus::ok;
    if (rc == Z_MEM_ERROR) return DecodeStatus::no_memory;
    // Z_BUF_ERROR means no progress was possible: the input ran out
    // (truncated) or the output is full (longer than fits). Z_NEED_DICT
    // asks for a preset dictionary no sector can carry.
    if (rc != Z_OK) return DecodeStatus::corrupt;
  }
}

ZlibStream::ZlibStream() : state_(std::make_unique<ZlibInflater::State>()) {}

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
