// SPDX-License-Identifier: MIT
// LZMA sectors through liblzma's raw LZMA1 decoder. The stream's length is
// known only to the caller (the sector length), so the usual stream, which
// has no end marker, is decoded as exactly out.size() bytes; a stream that
// ends early with an end marker is accepted on a second pass.
#include "codec/lzma_decode.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

namespace codec {
namespace {

constexpr uint8_t kPlainLzma = 0;
constexpr size_t kPropertyBytes = 5;  // lc/lp/pb byte and dictionary size
constexpr size_t kAdvisoryLengthBytes = 8;
constexpr size_t kHeaderBytes = 1 + kPropertyBytes + kAdvisoryLengthBytes;

// lzma_properties_decode allocates the options with malloc (no allocator given).
struct FreeWithFree {
  void operator()(void* memory) const { std::free(memory); }
};

// The declared dictionary size is untrusted and the raw decoder allocates
// all of it; no match can reach further back than the output is long, so
// more than out.size() is never needed.
uint32_t capped_dictionary(uint32_t declared, uint64_t out_size) {
  const uint64_t cap = std::clamp<uint64_t>(out_size, LZMA_DICT_SIZE_MIN,
                                            std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(std::min<uint64_t>(declared, cap));
}

// The filter byte and the 5 property bytes as options for the raw decoder,
// the dictionary capped at the output length.
DecodeStatus read_options(std::span<const uint8_t> header, uint64_t out_size, lzma_options_lzma& options) {
  if (header[0] != kPlainLzma) return DecodeStatus::corrupt;
  lzma_filter decoded{LZMA_FILTER_LZMA1, nullptr};
  const lzma_ret props = lzma_properties_decode(&decoded, nullptr, header.data() + 1, kPropertyBytes);
  std::unique_ptr<void, FreeWithFree> owned(decoded.options);
  if (props != LZMA_OK) return props == LZMA_MEM_ERROR ? DecodeStatus::no_memory : DecodeStatus::corrupt;
  options = *static_cast<const lzma_options_lzma*>(decoded.options);
  options.dict_size = capped_dictionary(options.dict_size, out_size);
  return DecodeStatus::ok;
}

enum class Ending {
  exact_length,  // exactly out.size() bytes, end marker optional after them
  end_marker,    // up to out.size() bytes, then an end marker
};

DecodeStatus status_of(lzma_ret rc) {
  return rc == LZMA_MEM_ERROR ? DecodeStatus::no_memory : DecodeStatus::corrupt;
}

}  // namespace

struct LzmaDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool started = false;

  // liblzma sets up a stream again over the memory it already holds when
  // the filter and the dictionary size are the same.
  DecodeStatus pass(lzma_options_lzma options, Ending ending, std::span<const uint8_t> data, std::span<uint8_t> out,
                    size_t& produced) {
    produced = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (ending == Ending::exact_length) {
      filters[0].id = LZMA_FILTER_LZMA1EXT;
      options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      lzma_set_ext_size(options, static_cast<uint64_t>(out.size()));
    }
    const lzma_ret init = lzma_raw_decoder(&stream, filters);
    started = true;
    if (init != LZMA_OK) return status_of(init);
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret rc;
    do {
      rc = lzma_code(&stream, LZMA_FINISH);  // LZMA_OK only while it progresses
    } while (rc == LZMA_OK);
    produced = out.size() - stream.avail_out;
    if (rc != LZMA_STREAM_END) return status_of(rc);
    if (ending == Ending::exact_length && produced != out.size()) return DecodeStatus::corrupt;
    return DecodeStatus::ok;
  }
};

LzmaDecoder::LzmaDecoder() : state_(std::make_unique<State>()) {}

LzmaDecoder::~LzmaDecoder() {
  if (state_->started) lzma_end(&state_->stream);
}

DecodeStatus LzmaDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  if (in.size() < kHeaderBytes) return DecodeStatus::corrupt;
  lzma_options_lzma options;
  const DecodeStatus header = read_options(in, out.size(), options);
  if (header != DecodeStatus::ok) return header;

  // The advisory length is skipped: the caller's expected length rules.
  const std::span<const uint8_t> data = in.subspan(kHeaderBytes);
  const DecodeStatus exact = state_->pass(options, Ending::exact_length, data, out, produced);
  if (exact != DecodeStatus::corrupt) return exact;
  return state_->pass(options, Ending::end_marker, data, out, produced);
}

// The header is gathered first (it may come in pieces), then the raw
// decoder runs with the exact length, as the whole-buffer form's first pass.
//
// liblzma (5.4) decides at the exact length whether an end marker follows
// from the input it holds at that moment, and offered the marker a few
// bytes at a time it can take it for damage, and told more may follow it
// reads on. So the last output byte is asked for once, with kTailBytes of
// input gathered into `tail` (or all that is left) given as the input's
// end: before it, the output room is held one byte short of the length.
// The last symbol, a marker and the range coder's flush take well under
// 64 bytes.
struct LzmaStream::State {
  static constexpr size_t kTailBytes = 64;
  uint64_t output_length = 0;
  uint8_t header[kHeaderBytes] = {};
  size_t header_have = 0;
  lzma_stream stream = LZMA_STREAM_INIT;
  bool started = false;
  uint8_t tail[kTailBytes] = {};
  size_t tail_have = 0;

  void end() {
    if (started) lzma_end(&stream);
    stream = LZMA_STREAM_INIT;
    started = false;
    header_have = 0;
    tail_have = 0;
  }

  DecodeStatus start() {
    lzma_options_lzma options;
    const DecodeStatus header_status = read_options(header, output_length, options);
    if (header_status != DecodeStatus::ok) return header_status;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, output_length);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret init = lzma_raw_decoder(&stream, filters);
    if (init != LZMA_OK) return status_of(init);
    started = true;
    return DecodeStatus::ok;
  }

  // One call of liblzma over in and out (out may be empty: it is lent a
  // byte it can never fill, since the length is exact). used/made: how much.
  lzma_ret code(std::span<const uint8_t> in, bool finish, std::span<uint8_t> out, size_t& used, size_t& made) {
    uint8_t no_room = 0;
    const bool lent = out.empty();
    stream.next_in = in.data();
    stream.avail_in = in.size();
    stream.next_out = lent ? &no_room : out.data();
    stream.avail_out = lent ? 1 : out.size();
    lzma_ret rc;
    do {
      rc = lzma_code(&stream, finish ? LZMA_FINISH : LZMA_RUN);
      // With the input's end known, go on until liblzma says end or no progress.
    } while (rc == LZMA_OK && stream.avail_out > 0 && (stream.avail_in > 0 || finish));
    used = in.size() - stream.avail_in;
    made = lent ? 0 : out.size() - stream.avail_out;
    if (lent && stream.avail_out == 0) return LZMA_DATA_ERROR;  // past the exact length
    return rc;
  }
};

LzmaStream::LzmaStream() : state_(std::make_unique<State>()) {}

LzmaStream::~LzmaStream() { state_->end(); }

void LzmaStream::reset(uint64_t output_length) {
  state_->end();
  state_->output_length = output_length;
}

DecodeStatus LzmaStream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                              size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  State& st = *state_;
  if (!st.started) {
    const size_t take = std::min(in.size(), kHeaderBytes - st.header_have);
    std::copy_n(in.data(), take, st.header + st.header_have);
    st.header_have += take;
    consumed = take;
    if (st.header_have < kHeaderBytes) return in_is_last ? DecodeStatus::corrupt : DecodeStatus::more;
    const DecodeStatus started = st.start();
    if (started != DecodeStatus::ok) return started;
  }
  for (;;) {
    const uint64_t left = st.output_length - st.stream.total_out;
    const size_t room = out.size() - produced;
    size_t used = 0;
    size_t made = 0;
    lzma_ret rc;
    if (left > 1 && st.tail_have == 0) {
      // Direct from the caller's input, never reaching the length.
      if (room == 0) return DecodeStatus::more;
      const size_t capped = static_cast<size_t>(std::min<uint64_t>(room, left - 1));
      // Never LZMA_FINISH here: liblzma then holds the input's length fixed
      // until the end, which comes only in the tail.
      rc = st.code(in.subspan(consumed), false, out.subspan(produced, capped), used, made);
      consumed += used;
      produced += made;
      if (rc != LZMA_OK) return rc == LZMA_STREAM_END ? DecodeStatus::corrupt : status_of(rc);  // ended early
      if (made == 0 && used == 0) return in_is_last ? DecodeStatus::corrupt : DecodeStatus::more;
      continue;
    }
    // The last byte (or the end after it) comes from gathered input.
    if (room == 0 && left > 0) return DecodeStatus::more;
    const size_t take = std::min(in.size() - consumed, State::kTailBytes - st.tail_have);
    std::copy_n(in.data() + consumed, take, st.tail + st.tail_have);
    st.tail_have += take;
    consumed += take;
    if (st.tail_have < State::kTailBytes && !(in_is_last && consumed == in.size())) return DecodeStatus::more;
    // The gathered bytes are all liblzma needs to decide, so they are given
    // as the end of its input: left to run, it would read on for a marker.
    const size_t capped = static_cast<size_t>(std::min<uint64_t>(room, left));
    rc = st.code({st.tail, st.tail_have}, true, out.subspan(produced, capped), used, made);
    produced += made;
    return rc == LZMA_STREAM_END ? DecodeStatus::ok : status_of(rc);
  }
}

}  // namespace codec
