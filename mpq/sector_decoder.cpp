#include "mpq/sector_decoder.h"

#include <new>

#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"

namespace mpq {
namespace {

// The decoding order; each method's output feeds the next.
constexpr uint8_t kChainOrder[] = {kMethodBzip2, kMethodPkware, kMethodZlib, kMethodSparse};
constexpr uint8_t kSupportedInChain = kMethodBzip2 | kMethodPkware | kMethodZlib | kMethodSparse;

Status from_codec(codec::DecodeStatus status) {
  switch (status) {
    case codec::DecodeStatus::ok: return Status::ok;
    case codec::DecodeStatus::no_memory: return Status::no_memory;
    case codec::DecodeStatus::corrupt:
    case codec::DecodeStatus::more: break;  // a whole-buffer call never stops early
  }
  return Status::corrupt;
}

Status exactly(Status status, size_t produced, size_t wanted) {
  if (status != Status::ok) return status;
  return produced == wanted ? Status::ok : Status::corrupt;
}

// An intermediate is an inner method's stream, which may be longer than the
// sector: sparse adds 4 bytes and a token per 128 literals, zlib's stored
// blocks 5 bytes per 64 KiB, raw-literal PKWARE a bit per byte. An eighth
// more plus 64 bytes holds all of these and keeps the stages bounded by the
// sector's length.
constexpr size_t stage_capacity(size_t sector) { return sector + sector / 8 + 64; }

}  // namespace

SectorDecoder::SectorDecoder() = default;
SectorDecoder::~SectorDecoder() = default;

Status SectorDecoder::explode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t produced = 0;
  const Status status = from_codec(codec::pkware_explode(in, out, produced));
  return exactly(status, produced, out.size());
}

Status SectorDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.empty()) return Status::corrupt;
  const uint8_t methods = in[0];
  const std::span<const uint8_t> payload = in.subspan(1);
  if (methods == kMethodLzma) {
    size_t produced = 0;
    const Status status = from_codec(codec::lzma_decode(payload, out, produced));
    return exactly(status, produced, out.size());
  }
  if (methods == 0) return Status::corrupt;
  if ((methods & ~kSupportedInChain) != 0) return Status::unsupported;
  return run_chain(methods, payload, out);
}

Status SectorDecoder::run_method(uint8_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
                                 size_t& produced) {
  switch (method) {
    case kMethodBzip2:
      if (!bzip2_) bzip2_.reset(new (std::nothrow) codec::Bzip2Decoder());
      return bzip2_ ? from_codec(bzip2_->decode(in, out, produced)) : Status::no_memory;
    case kMethodPkware:
      return from_codec(codec::pkware_explode(in, out, produced));
    case kMethodZlib:
      // A sector is one whole stream of known length: libdeflate's case.
      if (!zlib_) zlib_.reset(new (std::nothrow) codec::ZlibBufferDecoder());
      return zlib_ ? from_codec(zlib_->decode(in, out, produced)) : Status::no_memory;
    case kMethodSparse:
      return from_codec(codec::sparse_expand(in, out, produced));
    default:
      return Status::unsupported;
  }
}

// Intermediate results go through two stage buffers (see stage_capacity);
// the last method writes into out.
Status SectorDecoder::run_chain(uint8_t methods, std::span<const uint8_t> in, std::span<uint8_t> out) {
  int remaining = 0;
  for (const uint8_t method : kChainOrder) remaining += (methods & method) != 0;
  std::span<const uint8_t> input = in;
  int stage = 0;
  for (const uint8_t method : kChainOrder) {
    if ((methods & method) == 0) continue;
    --remaining;
    std::span<uint8_t> target = out;
    if (remaining > 0) {
      stages_[stage].resize(stage_capacity(out.size()));
      target = stages_[stage];
    }
    size_t produced = 0;
    const Status status = run_method(method, input, target, produced);
    if (status != Status::ok) return status;
    if (remaining == 0) return exactly(status, produced, out.size());
    input = target.first(produced);
    stage ^= 1;
  }
  return Status::corrupt;
}

}  // namespace mpq
