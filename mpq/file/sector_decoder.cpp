// SPDX-License-Identifier: MIT
#include "mpq/file/sector_decoder.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"
#include "mpq/common/decode_work.h"

namespace mpq {
namespace {

Status exactly(Status status, size_t produced, size_t wanted) {
  if (status != Status::ok) return status;
  return produced == wanted ? Status::ok : Status::corrupt;
}

// A decoder that names its check is heard; otherwise the method's own.
Check failed_check(Check decoder_check, uint8_t method) {
  return decoder_check != Check::none ? decoder_check : stream_check(method);
}

// Where a stage starts before it grows: no more than the stored bytes can
// plausibly make, so a small sector declaring a large one costs little.
constexpr uint64_t kFirstStage = 64 * 1024;

// Where a stage starts: one byte past the cap (most) tells a stream that
// reaches the cap from one that goes beyond, as the streaming reader counts.
uint64_t first_room(std::span<const uint8_t> in, const ByteBuffer& stage, uint64_t most) {
  return std::min(most, std::max<uint64_t>({kFirstStage, uint64_t{in.size()} * 4, stage.capacity()}));
}

}  // namespace

SectorDecoder::SectorDecoder() = default;
SectorDecoder::~SectorDecoder() = default;

Status SectorDecoder::explode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t produced = 0;
  Check check = Check::none;
  const Status decoded = from_codec(codec::pkware_explode(in, out, produced, check));
  count_decoded(produced);
  const Status status = exactly(decoded, produced, out.size());
  return status == Status::ok ? status : failed(failure_, status, failed_check(check, kMethodPkware));
}

Status SectorDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.empty()) return failed(failure_, Status::corrupt, Check::sector_without_method_byte);
  const MethodChain chain = parse_methods(in[0]);
  switch (chain.refusal) {
    case MethodRefusal::none: break;
    case MethodRefusal::no_method:
      return failed(failure_, chain.refusal_status(), Check::method_byte_0_on_sector);
    case MethodRefusal::unknown_method:
      return failed(failure_, chain.refusal_status(), Check::unknown_method);
  }
  return run_chain(chain, in.subspan(1), out);
}

Status SectorDecoder::run_method(uint8_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
                                 size_t& produced, Check& check) {
  check = Check::none;
  switch (method) {
    case kMethodBzip2:
      return from_codec(ensure_codec(bzip2_).decode(in, out, produced));
    case kMethodPkware:
      return from_codec(codec::pkware_explode(in, out, produced, check));
    case kMethodZlib:
      // A sector is one whole stream of known length: libdeflate's case.
      return from_codec(ensure_codec(zlib_).decode(in, out, produced));
    case kMethodSparse:
      return from_codec(codec::sparse_expand(in, out, produced, check));
    case kMethodLzma:
      return from_codec(ensure_codec(lzma_).decode(in, out, produced));
    default:
      return Status::unsupported;
  }
}

// A zlib stage is a whole stream too, so libdeflate decodes it, into a stage
// that doubles while the stream does not fit. libdeflate tells no "too long"
// from damage, so a damaged stream is tried at each size: at most about
// twice the work of the largest.
Status SectorDecoder::zlib_to_stage(std::span<const uint8_t> in, ByteBuffer& stage, uint64_t cap,
                                    size_t& produced) {
  const uint64_t most = cap + 1;
  // The room starts at a byte or more and doubles, so 64 rounds pass any
  // 64-bit cap: the bound keeps a round that fails to grow from repeating.
  uint64_t room = first_room(in, stage, most);
  for (int round = 0; round < 64; ++round, room = std::min(most, room * 2)) {
    if (room > SIZE_MAX) throw std::bad_alloc();  // more than this machine can address
    stage.reserve(static_cast<size_t>(room));
    assert(room <= most);  // a stage never grows past its cap and one byte
    const std::span<uint8_t> room_part = stage.first(static_cast<size_t>(room));
    const Status status = from_codec(ensure_codec(zlib_).decode(in, room_part, produced));
    assert(produced <= room);
    count_decoded(status == Status::ok ? produced : room);  // a refused attempt may have filled the room
    if (status == Status::ok && produced <= cap) return status;
    if (status == Status::ok) return failed(failure_, Status::corrupt, Check::intermediate_too_long);
    if (room >= most) break;
  }
  return failed(failure_, Status::corrupt, stream_check(kMethodZlib));
}

// An intermediate stream is decoded into a stage that doubles while the
// stream goes on, up to the cap: a stream longer than that is not one any
// encoder writes.
Status SectorDecoder::run_to_stage(uint8_t method, std::span<const uint8_t> in, ByteBuffer& stage, uint64_t cap,
                                   size_t& produced) {
  produced = 0;
  if (method == kMethodZlib) return zlib_to_stage(in, stage, cap, produced);
  Status status = intermediate_.start(method, cap);
  // parse_methods gives only methods a stage can start.
  assert(status == Status::ok);
  size_t consumed = 0;
  const uint64_t most = cap + 1;
  uint64_t room = first_room(in, stage, most);
  for (;;) {
    if (room > SIZE_MAX) throw std::bad_alloc();  // more than this machine can address
    assert(produced <= cap && room <= most);  // a stage never grows past its cap and one byte
    stage.reserve(static_cast<size_t>(room), produced);
    const std::span<uint8_t> free_part(stage.data() + produced, static_cast<size_t>(room) - produced);
    size_t taken = 0;
    size_t made = 0;
    const codec::DecodeStatus step = intermediate_.step(in.subspan(consumed), true, free_part, taken, made);
    consumed += taken;
    produced += made;
    assert(consumed <= in.size() && produced <= room);
    count_decoded(made);
    if (produced > cap) return failed(failure_, Status::corrupt, Check::intermediate_too_long);
    if (step != codec::DecodeStatus::more) {
      status = from_codec(step);
      return status == Status::ok ? status : failed(failure_, status, intermediate_.failed_check());
    }
    // With all input given, `more` means the stage is full.
    if (made < free_part.size()) return failed(failure_, Status::corrupt, stream_check(method));
    // A full stage of `most` bytes is past the cap, refused above.
    assert(room < most);
    room = std::min(most, room * 2);
  }
}

// Intermediate results go through two stages (see run_to_stage); the last
// method writes into out.
Status SectorDecoder::run_chain(const MethodChain& chain, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const std::span<const uint8_t> methods = chain.stages();
  assert(!methods.empty());  // parse_methods refuses a byte that names no method
  std::span<const uint8_t> input = in;
  int stage = 0;
  for (const uint8_t method : methods.first(methods.size() - 1)) {
    size_t produced = 0;
    const Status status = run_to_stage(method, input, stages_[stage], intermediate_cap(out.size()), produced);
    if (status != Status::ok) return status;
    input = stages_[stage].first(produced);
    stage ^= 1;
  }
  const uint8_t last = methods.back();
  size_t produced = 0;
  Check check = Check::none;
  const Status decoded = run_method(last, input, out, produced, check);
  count_decoded(produced);
  const Status status = exactly(decoded, produced, out.size());
  return status == Status::ok ? status : failed(failure_, status, failed_check(check, last));
}

}  // namespace mpq
