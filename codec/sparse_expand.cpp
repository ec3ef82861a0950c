// Zero-run expansion: a big-endian declared length, then tokens. Zero runs
// are cut at the declared length; literal bytes are not (cutting them would
// drop input), so a literal past the end, a short result, or input left
// over all make the stream corrupt. Allocates nothing.
#include "codec/sparse_expand.h"

#include <algorithm>
#include <cstring>

namespace codec {
namespace {

constexpr size_t kLengthBytes = 4;
constexpr uint8_t kLiteralFlag = 0x80;
constexpr size_t kShortestRun = 3;

uint32_t load_u32be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

DecodeStatus sparse_expand(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  if (in.size() < kLengthBytes) return DecodeStatus::corrupt;
  const size_t declared = load_u32be(in.data());
  if (declared > out.size()) return DecodeStatus::corrupt;

  size_t at = kLengthBytes;
  size_t written = 0;
  while (written < declared && at < in.size()) {
    const uint8_t token = in[at++];
    if (token < kLiteralFlag) {
      const size_t run = std::min(size_t{token} + kShortestRun, declared - written);
      std::memset(out.data() + written, 0, run);
      written += run;
      continue;
    }
    const size_t count = size_t{token & 0x7Fu} + 1;
    if (count > in.size() - at || count > declared - written) break;
    std::memcpy(out.data() + written, in.data() + at, count);
    at += count;
    written += count;
  }
  produced = written;
  if (written != declared || at != in.size()) return DecodeStatus::corrupt;
  return DecodeStatus::ok;
}

}  // namespace codec
