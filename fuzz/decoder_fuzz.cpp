// One libFuzzer target per decoder, chosen at compile time by
// VANTOREL_DECODER. Each checks the decoders' shared contract: produced never
// exceeds the output, and a second run over the same input (through the same
// decoder object where it keeps state) gives the same result, so reused
// state cannot leak from one sector into the next. The PKWARE target also
// holds the streaming form to the whole-buffer one.
#include <algorithm>
#include <vector>

#include "codec/bzip2_decode.h"
#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"
#include "codec/zlib_inflate.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  codec::DecodeStatus status = codec::DecodeStatus::corrupt;
  size_t produced = 0;
  std::vector<uint8_t> out;
};

template <typename Decode>
Outcome run_once(std::span<const uint8_t> in, size_t out_len, Decode&& decode) {
  Outcome o;
  o.out.assign(out_len, 0xA5);
  // A copy of exactly the input's length, so a read past it is caught even
  // when libFuzzer's own buffer would hide it.
  std::vector<uint8_t> input(in.begin(), in.end());
  o.status = decode(std::span<const uint8_t>(input), std::span<uint8_t>(o.out), o.produced);
  fuzz::require(o.produced <= out_len, "produced more than the output holds");
  return o;
}

template <typename Decode>
void check_twice(std::span<const uint8_t> in, size_t out_len, Decode&& decode) {
  const Outcome first = run_once(in, out_len, decode);
  const Outcome second = run_once(in, out_len, decode);
  fuzz::require(first.status == second.status, "status differs between two runs");
  if (first.status == codec::DecodeStatus::ok) {
    fuzz::require(first.produced == second.produced, "length differs between two runs");
    fuzz::require(std::equal(first.out.begin(), first.out.begin() + first.produced, second.out.begin()),
                  "bytes differ between two runs");
  }
}

#if VANTOREL_DECODER == 1
// The streaming PKWARE decoder fed in pieces (sizes from a generator seeded
// by the input, so a crash replays) must end as the whole-buffer form did:
// the same status and bytes, except that where the output runs out the
// streaming form may have written part of the match that did not fit.
struct Streamed {
  codec::DecodeStatus status = codec::DecodeStatus::corrupt;
  std::vector<uint8_t> out;
  bool out_ran_out = false;
};

class PieceSizes {
 public:
  PieceSizes(uint32_t seed, uint32_t largest) : state_(seed), largest_(largest) {}
  size_t next(size_t left) {
    state_ = state_ * 1664525u + 1013904223u;
    return std::min<size_t>(left, 1 + (state_ >> 8) % largest_);
  }

 private:
  uint32_t state_;
  uint32_t largest_;
};

Streamed stream_pkware(codec::PkwareStream& decoder, std::span<const uint8_t> in, size_t out_len, PieceSizes in_sizes,
                       PieceSizes out_sizes) {
  Streamed s;
  decoder.reset();
  size_t in_pos = 0;
  for (;;) {
    const size_t in_size = in_sizes.next(in.size() - in_pos);
    // Exact-size copies, so a read or write past a piece is caught.
    std::vector<uint8_t> in_piece(in.begin() + in_pos, in.begin() + in_pos + in_size);
    std::vector<uint8_t> out_piece(out_sizes.next(out_len - s.out.size()));
    size_t consumed = 0, produced = 0;
    s.status = decoder.step(in_piece, in_pos + in_size == in.size(), out_piece, consumed, produced);
    fuzz::require(consumed <= in_size && produced <= out_piece.size(), "a step used more than it was given");
    in_pos += consumed;
    s.out.insert(s.out.end(), out_piece.begin(), out_piece.begin() + produced);
    if (s.status != codec::DecodeStatus::more) return s;
    if (consumed == 0 && produced == 0) {
      fuzz::require(s.out.size() == out_len, "more without progress while input and output remain");
      s.out_ran_out = true;
      s.status = codec::DecodeStatus::corrupt;
      return s;
    }
  }
}

void check_pkware_forms(std::span<const uint8_t> in, size_t out_len) {
  const Outcome whole = run_once(in, out_len, codec::pkware_explode);
  const std::span<const uint8_t> whole_out(whole.out.data(), whole.produced);
  uint32_t seed = 2166136261u;
  for (const uint8_t b : in) seed = (seed ^ b) * 16777619u;
  static codec::PkwareStream decoder;  // reused: reset() must leave nothing behind
  const PieceSizes kinds[][2] = {{{seed, 1}, {seed, 1}},
                                 {{seed, 64}, {seed ^ 1, 300}},
                                 {{seed, 1u << 20}, {seed, 1}},
                                 {{seed, 1}, {seed, 1u << 20}}};
  for (const auto& [in_sizes, out_sizes] : kinds) {
    const Streamed s = stream_pkware(decoder, in, out_len, in_sizes, out_sizes);
    fuzz::require(s.status == whole.status, "streaming and whole-buffer status differ");
    if (s.out_ran_out) {
      fuzz::require(s.out.size() >= whole_out.size() && std::equal(whole_out.begin(), whole_out.end(), s.out.begin()),
                    "streaming and whole-buffer bytes differ before the output ran out");
    } else {
      fuzz::require(std::ranges::equal(s.out, whole_out), "streaming and whole-buffer bytes differ");
    }
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split split;
  if (!fuzz::split_length(data, size, split)) return 0;
#if VANTOREL_DECODER == 1
  check_twice(split.payload, split.out_len, codec::pkware_explode);
  check_pkware_forms(split.payload, split.out_len);
#elif VANTOREL_DECODER == 2
  check_twice(split.payload, split.out_len, codec::sparse_expand);
#elif VANTOREL_DECODER == 3
  codec::ZlibInflater inflater;
  check_twice(split.payload, split.out_len,
              [&](auto in, auto out, size_t& produced) { return inflater.inflate(in, out, produced); });
#elif VANTOREL_DECODER == 4
  codec::Bzip2Decoder decoder;
  check_twice(split.payload, split.out_len,
              [&](auto in, auto out, size_t& produced) { return decoder.decode(in, out, produced); });
#elif VANTOREL_DECODER == 5
  check_twice(split.payload, split.out_len, codec::lzma_decode);
#else
#error "VANTOREL_DECODER must name a decoder"
#endif
  return 0;
}
