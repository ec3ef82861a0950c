// SPDX-License-Identifier: MIT
// One libFuzzer target per decoder, chosen at compile time by
// VANTOREL_DECODER. Each checks the decoders' shared contract: produced never
// exceeds the output, and a second run over the same input (through the same
// decoder object where it keeps state) gives the same result, so reused
// state cannot leak from one sector into the next. Each target also holds
// the streaming form to the whole-buffer one, fed in pieces of varied sizes,
// and keeps one input's live heap bytes within a fixed budget. Work: a
// decoder's output is bounded by its buffer, so what can run away is the
// calls; every step but the last must take or make a byte, so a stream takes
// at most one step a byte of input and output, and one to end.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/check.h"
#include "codec/bzip2_decode.h"
#include "codec/libdeflate_decode.h"
#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"
#include "codec/zlib_inflate.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/memory_budget.h"

namespace {

struct Outcome {
  codec::DecodeStatus status = codec::DecodeStatus::corrupt;
  size_t produced = 0;
  std::vector<uint8_t> out;
};

// zlib's streaming form handed the whole stream in one step: the reference
// for zlib streams. With all input given, `more` means the stream wants more
// room than out has: too long for it.
[[maybe_unused]] codec::DecodeStatus zlib_in_one_step(codec::ZlibStream& stream, std::span<const uint8_t> in,
                                                      std::span<uint8_t> out, size_t& produced) {
  stream.reset();
  size_t consumed = 0;
  const codec::DecodeStatus status = stream.step(in, true, out, consumed, produced);
  return status == codec::DecodeStatus::more ? codec::DecodeStatus::corrupt : status;
}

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

// Our own decoders name the check of every corrupt outcome, and none else.
[[maybe_unused]] void require_named(codec::DecodeStatus status, base::Check check) {
  fuzz::require((status == codec::DecodeStatus::corrupt) == (check != base::Check::none),
                "a decoder's check does not match its outcome");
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

// A streaming decoder fed in pieces (sizes from a generator seeded by the
// input, so a crash replays) must end as the whole-buffer form did: the same
// status and bytes, except that where the output runs out the streaming
// form may have written part of what did not fit.
struct Streamed {
  codec::DecodeStatus status = codec::DecodeStatus::corrupt;
  std::vector<uint8_t> out;
  bool out_ran_out = false;
};

template <typename Stream>
Streamed stream_pieces(Stream& decoder, std::span<const uint8_t> in, size_t out_len, fuzz::PieceSizes in_sizes,
                       fuzz::PieceSizes out_sizes) {
  Streamed s;
  size_t in_pos = 0;
  size_t steps = 0;
  for (;;) {
    fuzz::require(++steps <= in.size() + out_len + 2, "work budget exceeded: more steps than bytes taken and made");
    const size_t in_size = in_sizes.next(in.size() - in_pos);
    // Exact-size copies, so a read or write past a piece is caught.
    std::vector<uint8_t> in_piece(in.begin() + in_pos, in.begin() + in_pos + in_size);
    // Not zero-filled: a large piece offered for every small step must not
    // cost a fill each time.
    const size_t out_size = out_sizes.next(out_len - s.out.size());
    const std::unique_ptr<uint8_t[]> out_piece(new uint8_t[out_size]);
    size_t consumed = 0, produced = 0;
    s.status = decoder.step(in_piece, in_pos + in_size == in.size(), std::span<uint8_t>(out_piece.get(), out_size),
                            consumed, produced);
    fuzz::require(consumed <= in_size && produced <= out_size, "a step used more than it was given");
    in_pos += consumed;
    s.out.insert(s.out.end(), out_piece.get(), out_piece.get() + produced);
    if (s.status != codec::DecodeStatus::more) return s;
    if (consumed == 0 && produced == 0) {
      fuzz::require(s.out.size() == out_len, "more without progress while input and output remain");
      s.out_ran_out = true;
      s.status = codec::DecodeStatus::corrupt;
      return s;
    }
  }
}

// `reset(decoder, whole)` prepares the reused decoder (reset must leave
// nothing behind) and returns the length to stream into.
template <typename Decode, typename Stream, typename Reset>
void check_stream_forms(std::span<const uint8_t> in, size_t out_len, Decode&& decode, Stream& decoder,
                        Reset&& reset) {
  const Outcome whole = run_once(in, out_len, decode);
  const std::span<const uint8_t> whole_out(whole.out.data(), whole.produced);
  const uint32_t seed = fuzz::seed_of(in);
  const fuzz::PieceSizes kinds[][2] = {{{seed, 1}, {seed, 1}},
                                       {{seed, 64}, {seed ^ 1, 300}},
                                       {{seed, 1u << 20}, {seed, 1}},
                                       {{seed, 1}, {seed, 1u << 20}},
                                       {{seed, 4095}, {seed ^ 2, 4095}}};
  for (const auto& [in_sizes, out_sizes] : kinds) {
    const size_t length = reset(decoder, whole);
    const Streamed s = stream_pieces(decoder, in, length, in_sizes, out_sizes);
    fuzz::require(s.status == whole.status, "streaming and whole-buffer status differ");
    if (whole.status != codec::DecodeStatus::ok) continue;
    if (s.out_ran_out) {
      fuzz::require(s.out.size() >= whole_out.size() && std::equal(whole_out.begin(), whole_out.end(), s.out.begin()),
                    "streaming and whole-buffer bytes differ before the output ran out");
    } else {
      fuzz::require(std::ranges::equal(s.out, whole_out), "streaming and whole-buffer bytes differ");
    }
  }
}

// The decoders' state is small and fixed: bzip2's block tables (about
// 3.6 MiB) are the largest; LZMA adds its dictionary, capped at the output
// length (here under 64 KiB). Beside them: the input and output copies.
size_t heap_budget(size_t in_size, size_t out_len) { return 12u * 1024 * 1024 + 8 * (in_size + out_len); }

template <typename Stream>
size_t plain_reset(Stream& decoder, const Outcome&, size_t out_len) {
  decoder.reset();
  return out_len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split split;
  if (!fuzz::split_length(data, size, split)) return 0;
  const size_t out_len = split.out_len;
  [[maybe_unused]] const auto plain = [out_len](auto& decoder, const Outcome& whole) { return plain_reset(decoder, whole, out_len); };
  const fuzz::HeapBudget budget(heap_budget(split.payload.size(), out_len));
#if VANTOREL_DECODER == 1
  static codec::PkwareStream stream;
  const auto explode = [](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
    base::Check check = base::Check::none;
    const codec::DecodeStatus status = codec::pkware_explode(in, out, produced, check);
    require_named(status, check);
    return status;
  };
  check_twice(split.payload, out_len, explode);
  check_stream_forms(split.payload, out_len, explode, stream, plain);
#elif VANTOREL_DECODER == 2
  static codec::SparseStream stream;
  const auto expand = [](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
    base::Check check = base::Check::none;
    const codec::DecodeStatus status = codec::sparse_expand(in, out, produced, check);
    require_named(status, check);
    return status;
  };
  check_twice(split.payload, out_len, expand);
  check_stream_forms(split.payload, out_len, expand, stream, plain);
#elif VANTOREL_DECODER == 3
  // The pieces against the whole stream in one step, through a stream of its own.
  static codec::ZlibStream stream;
  static codec::ZlibStream whole;
  const auto inflate = [&](auto in, auto out, size_t& produced) { return zlib_in_one_step(whole, in, out, produced); };
  check_twice(split.payload, out_len, inflate);
  check_stream_forms(split.payload, out_len, inflate, stream, plain);
#elif VANTOREL_DECODER == 4
  static codec::Bzip2Stream stream;
  codec::Bzip2Decoder decoder;
  const auto decode = [&](auto in, auto out, size_t& produced) { return decoder.decode(in, out, produced); };
  check_twice(split.payload, out_len, decode);
  check_stream_forms(split.payload, out_len, decode, stream, plain);
#elif VANTOREL_DECODER == 5
  // The stream decodes to an exact length: what the whole-buffer form made
  // when it succeeded, else the output's length.
  static codec::LzmaStream stream;
  codec::LzmaDecoder whole_form;
  const auto decode = [&](auto in, auto out, size_t& produced) { return whole_form.decode(in, out, produced); };
  check_twice(split.payload, out_len, decode);
  check_stream_forms(split.payload, out_len, decode, stream,
                     [out_len](codec::LzmaStream& decoder, const Outcome& whole) {
                       const size_t length = whole.status == codec::DecodeStatus::ok ? whole.produced : out_len;
                       decoder.reset(length);
                       return length;
                     });
#elif VANTOREL_DECODER == 6
  // libdeflate serves the sectors, zlib the streams: where zlib decodes a
  // stream, libdeflate must give the same bytes. libdeflate alone accepts a
  // few streams zlib refuses (the reserved length codes 286 and 287 of a
  // fixed block), whose bytes still pass the stream's Adler-32; never the
  // other way round.
  codec::LibdeflateDecoder decoder;
  check_twice(split.payload, out_len,
              [&](auto in, auto out, size_t& produced) { return decoder.decode(in, out, produced); });
  static codec::ZlibStream reference_stream;
  const Outcome fast = run_once(split.payload, out_len,
                                [&](auto in, auto out, size_t& produced) { return decoder.decode(in, out, produced); });
  const Outcome reference = run_once(split.payload, out_len, [&](auto in, auto out, size_t& produced) {
    return zlib_in_one_step(reference_stream, in, out, produced);
  });
  fuzz::require(fast.status == codec::DecodeStatus::ok || reference.status != codec::DecodeStatus::ok,
                "libdeflate refuses a stream zlib decodes");
  if (fast.status == codec::DecodeStatus::ok && reference.status == codec::DecodeStatus::ok) {
    fuzz::require(fast.produced == reference.produced &&
                      std::equal(fast.out.begin(), fast.out.begin() + fast.produced, reference.out.begin()),
                  "libdeflate and zlib decode a stream differently");
  }
#else
#error "VANTOREL_DECODER must name a decoder"
#endif
  return 0;
}
