// One libFuzzer target per decoder, chosen at compile time by
// VANTOREL_DECODER. Each checks the decoders' shared contract: produced never
// exceeds the output, and a second run over the same input (through the same
// decoder object where it keeps state) gives the same result, so reused
// state cannot leak from one sector into the next.
#include <algorithm>
#include <vector>

#include "codec/bzip2_decode.h"
#include "codec/deflate_decode.h"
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
  fuzz::require_same(first.status, second.status, "status differs between two runs");
  if (first.status == codec::DecodeStatus::ok) {
    fuzz::require(first.produced == second.produced, "length differs between two runs");
    fuzz::require(std::equal(first.out.begin(), first.out.begin() + first.produced, second.out.begin()),
                  "bytes differ between two runs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split split;
  if (!fuzz::split_length(data, size, split)) return 0;
#if VANTOREL_DECODER == 1
  check_twice(split.payload, split.out_len, codec::pkware_explode);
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
#elif VANTOREL_DECODER == 6
  // libdeflate serves the sectors, zlib the streams: both must agree on
  // every whole stream, in verdict and in bytes.
  codec::ZlibBufferDecoder decoder;
  check_twice(split.payload, split.out_len,
              [&](auto in, auto out, size_t& produced) { return decoder.decode(in, out, produced); });
  codec::ZlibInflater inflater;
  const Outcome fast = run_once(split.payload, split.out_len,
                                [&](auto in, auto out, size_t& produced) { return decoder.decode(in, out, produced); });
  const Outcome reference = run_once(split.payload, split.out_len, [&](auto in, auto out, size_t& produced) {
    return inflater.inflate(in, out, produced);
  });
  fuzz::require((fast.status == codec::DecodeStatus::ok) == (reference.status == codec::DecodeStatus::ok),
                "libdeflate and zlib disagree on a stream");
  if (fast.status == codec::DecodeStatus::ok) {
    fuzz::require(fast.produced == reference.produced &&
                      std::equal(fast.out.begin(), fast.out.begin() + fast.produced, reference.out.begin()),
                  "libdeflate and zlib decode a stream differently");
  }
#else
#error "VANTOREL_DECODER must name a decoder"
#endif
  return 0;
}
