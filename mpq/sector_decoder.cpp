/*
 * Decompresses a sector, either as a bare PKWARE stream or by the method byte in front of it. LZMA
 * stands alone; another accepted byte is a set of methods undone in kChainOrder, where the last
 * method writes straight into the caller's buffer and those before it decode into growing stages
 * through MethodStream. MethodStream works in steps: start picks and resets a codec, then step
 * runs until it returns something other than `more`. Codecs are made at first use and kept with
 * the stages, so a decoder carries state between calls and cannot serve two at once.
 */
#include "mpq/sector_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"

namespace mpq {
namespace {

// A codec may end without error and still fill less than the sector needs, so a good status counts
// only with the exact length. An earlier failure passes through unchanged, whatever was produced.
Status exactly(Status status, size_t produced, size_t wanted) {
  if (status != Status::ok) return status;
  return produced == wanted ? Status::ok : Status::corrupt;
}

// Where a stage starts before it grows: no more than the stored bytes can
// plausibly make, so a small sector declaring a large one costs little.
constexpr uint64_t kFirstStage = 64 * 1024;

// Makes the codec at first use, so a file pays only for the methods it needs. The nothrow new
// turns a failed allocation into false, which callers report as no_memory.
template <typename T>
bool ensure(std::unique_ptr<T>& codec) {
  if (!codec) codec.reset(new (std::nothrow) T());
  return codec != nullptr;
}

}  // namespace

// `more` ends up as corrupt here, so a caller that can go on, such as run_to_stage, must test for
// it before converting.
Status from_codec(codec::DecodeStatus status) {
  switch (status) {
    case codec::DecodeStatus::ok: return Status::ok;
    case codec::DecodeStatus::no_memory: return Status::no_memory;
    case codec::DecodeStatus::corrupt:
    case codec::DecodeStatus::more: break;  // a whole-buffer call never stops early
  }
  return Status::corrupt;
}

// TEMPORARY, until the streaming PKWARE decoder lands: gathers the whole
// stream, explodes it into a buffer of the output length, and hands that out.
class MethodStream::WholePkware {
 public:
  // Clears only the counters; both buffers keep their memory for the next stream.
  void reset(uint64_t output_length) {
    limit_ = output_length;
    in_have_ = 0;
    out_have_ = 0;
    out_given_ = 0;
    exploded_ = false;
  }

  // Until the last input arrives, each call takes all of `in`, produces nothing and returns
  // `more`. The call with in_is_last set explodes the stream, and later calls only hand out the
  // rest, leaving consumed at 0.
  codec::DecodeStatus step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                           size_t& consumed, size_t& produced) {
    consumed = 0;
    produced = 0;
    if (!exploded_) {
      if (!in_.reserve(std::max(in_have_ + in.size(), in_.capacity() * 2), in_have_)) {
        return codec::DecodeStatus::no_memory;
      }
      if (!in.empty()) std::memcpy(in_.data() + in_have_, in.data(), in.size());
      in_have_ += in.size();
      consumed = in.size();
      if (!in_is_last) return codec::DecodeStatus::more;
      if (limit_ > SIZE_MAX || !out_.reserve(static_cast<size_t>(limit_))) return codec::DecodeStatus::no_memory;
      const codec::DecodeStatus status = codec::pkware_explode(in_.first(in_have_), out_.first(limit_), out_have_);
      if (status != codec::DecodeStatus::ok) return status;
      exploded_ = true;
    }
    // With 100 bytes exploded and room for 64, the first call gives 64 and `more`, the second
    // gives 36 and ok.
    const size_t take = std::min(out.size(), out_have_ - out_given_);
    if (take > 0) std::memcpy(out.data(), out_.data() + out_given_, take);
    out_given_ += take;
    produced = take;
    return out_given_ == out_have_ ? codec::DecodeStatus::ok : codec::DecodeStatus::more;
  }

 private:
  ByteBuffer in_;
  ByteBuffer out_;
  uint64_t limit_ = 0;
  size_t in_have_ = 0;
  size_t out_have_ = 0;
  // Never passes out_have_; once the stream is exploded, the two being equal marks its end.
  size_t out_given_ = 0;
  bool exploded_ = false;
};

// Defined here, where WholePkware is a complete type, because destroying the pointer to it needs
// the full definition.
MethodStream::MethodStream() = default;
MethodStream::~MethodStream() = default;

// A kept codec still holds the state of its last stream, so each one is reset before reuse. Only
// PKWARE and LZMA are told the output length.
Status MethodStream::start(uint8_t method, uint64_t output_length) {
  method_ = method;
  switch (method) {
    case kMethodBzip2:
      if (!ensure(bzip2_)) return Status::no_memory;
      bzip2_->reset();
      return Status::ok;
    case kMethodPkware:
      if (!ensure(pkware_)) return Status::no_memory;
      pkware_->reset(output_length);
      return Status::ok;
    case kMethodZlib:
      if (!ensure(zlib_)) return Status::no_memory;
      zlib_->reset();
      return Status::ok;
    case kMethodSparse:
      sparse_.reset();
      return Status::ok;
    case kMethodLzma:
      if (!ensure(lzma_)) return Status::no_memory;
      lzma_->reset(output_length);
      return Status::ok;
    default:
      // With no method set, a later step falls to its default case and returns corrupt instead of
      // running the previous codec.
      method_ = 0;
      return Status::unsupported;
  }
}

// Needs a start that returned ok, since the cases use the codec that start made.
codec::DecodeStatus MethodStream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                                       size_t& consumed, size_t& produced) {
  switch (method_) {
    case kMethodBzip2: return bzip2_->step(in, in_is_last, out, consumed, produced);
    case kMethodPkware: return pkware_->step(in, in_is_last, out, consumed, produced);
    case kMethodZlib: return zlib_->step(in, in_is_last, out, consumed, produced);
    case kMethodSparse: return sparse_.step(in, in_is_last, out, consumed, produced);
    case kMethodLzma: return lzma_->step(in, in_is_last, out, consumed, produced);
    default: break;
  }
  consumed = 0;
  produced = 0;
  return codec::DecodeStatus::corrupt;
}

SectorDecoder::SectorDecoder() = default;
SectorDecoder::~SectorDecoder() = default;

Status SectorDecoder::explode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t produced = 0;
  const Status status = from_codec(codec::pkware_explode(in, out, produced));
  return exactly(status, produced, out.size());
}

// The method byte is not part of the compressed data, so an empty input, which lacks even that
// byte, is corrupt.
Status SectorDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.empty()) return Status::corrupt;
  const uint8_t methods = in[0];
  const std::span<const uint8_t> payload = in.subspan(1);
  // Compared as a whole value, and before the bit tests: 0x12 has the same bits as bzip2 (0x10)
  // and zlib (0x02) together and would otherwise be taken for a chain of the two.
  if (methods == kMethodLzma) {
    size_t produced = 0;
    const Status status = from_codec(codec::lzma_decode(payload, out, produced));
    return exactly(status, produced, out.size());
  }
  if (methods == 0) return Status::corrupt;
  if ((methods & ~kSupportedInChain) != 0) return Status::unsupported;
  return run_chain(methods, payload, out);
}

// Runs the last method of a chain. The output length is known here, so one whole-buffer call does,
// with no growing stage; run_chain then checks produced against it.
Status SectorDecoder::run_method(uint8_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
                                 size_t& produced) {
  switch (method) {
    case kMethodBzip2:
      return ensure(bzip2_) ? from_codec(bzip2_->decode(in, out, produced)) : Status::no_memory;
    case kMethodPkware:
      return from_codec(codec::pkware_explode(in, out, produced));
    case kMethodZlib:
      return ensure(zlib_) ? from_codec(zlib_->inflate(in, out, produced)) : Status::no_memory;
    case kMethodSparse:
      return from_codec(codec::sparse_expand(in, out, produced));
    default:
      return Status::unsupported;
  }
}

// An intermediate stream is decoded into a stage that doubles while the
// stream goes on, up to the cap: a stream longer than that is not one any
// encoder writes.
Status SectorDecoder::run_to_stage(uint8_t method, std::span<const uint8_t> in, ByteBuffer& stage, uint64_t cap,
                                   size_t& produced) {
  produced = 0;
  Status status = intermediate_.start(method, cap);
  if (status != Status::ok) return status;
  size_t consumed = 0;
  // Starts with the largest of 64 KiB, four times the input and what the stage already has, but
  // never above cap. For 20,000 bytes in and a fresh stage that is 80,000, then 160,000 and so on.
  uint64_t room = std::min(cap, std::max<uint64_t>({kFirstStage, uint64_t{in.size()} * 4, stage.capacity()}));
  for (;;) {
    // The stage may move as it grows, so the bytes made so far are named as the part to keep and
    // free_part is taken anew on each round.
    if (room > SIZE_MAX || !stage.reserve(static_cast<size_t>(room), produced)) return Status::no_memory;
    const std::span<uint8_t> free_part(stage.data() + produced, static_cast<size_t>(room) - produced);
    size_t taken = 0;
    size_t made = 0;
    const codec::DecodeStatus step = intermediate_.step(in.subspan(consumed), true, free_part, taken, made);
    consumed += taken;
    produced += made;
    if (step != codec::DecodeStatus::more) return from_codec(step);
    // With all input given, `more` means the stage is full.
    if (made < free_part.size() || room >= cap) return Status::corrupt;
    room = std::min(cap, room * 2);
  }
}

// Intermediate results go through two stages (see run_to_stage); the last
// method writes into out.
Status SectorDecoder::run_chain(uint8_t methods, std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Counted first so the loop knows which method is the last. For 0x22 (sparse and zlib) the count
  // is 2: the first of them in kChainOrder fills a stage, the second writes to out.
  int remaining = 0;
  for (const uint8_t method : kChainOrder) remaining += (methods & method) != 0;
  std::span<const uint8_t> input = in;
  int stage = 0;
  for (const uint8_t method : kChainOrder) {
    if ((methods & method) == 0) continue;
    --remaining;
    size_t produced = 0;
    if (remaining == 0) {
      const Status status = run_method(method, input, out, produced);
      return exactly(status, produced, out.size());
    }
    const Status status = run_to_stage(method, input, stages_[stage], intermediate_cap(out.size()), produced);
    if (status != Status::ok) return status;
    input = stages_[stage].first(produced);
    // input now points into the stage just written, so the next method must write to the other
    // one. Two are enough for a chain of any length, because the older stage has been fully read
    // by then.
    stage ^= 1;
  }
  return Status::corrupt;
}

}  // namespace mpq
