// The method-byte chain (SectorDecoder::decode) and the bare PKWARE path
// (explode) as the file reader drives them: one decoder object for many
// sectors, so the same input is decoded twice through it and must give the
// same result; ok means exactly the sector's length.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mpq/sector_decoder.h"

namespace {

struct Outcome {
  mpq::Status status = mpq::Status::corrupt;
  std::vector<uint8_t> out;
};

Outcome run_once(mpq::SectorDecoder& decoder, bool imploded, std::span<const uint8_t> in, size_t out_len) {
  Outcome o;
  o.out.assign(out_len, 0xA5);
  std::vector<uint8_t> input(in.begin(), in.end());
  o.status = imploded ? decoder.explode(input, o.out) : decoder.decode(input, o.out);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split split;
  if (!fuzz::split_length(data, size, split) || split.payload.empty()) return 0;
  // The top bit of the length's high byte picks the imploded path (the
  // reader's sectors of files with flag 0x100); the length keeps 15 bits.
  const bool imploded = (split.out_len & 0x8000) != 0;
  split.out_len &= 0x7FFF;
  mpq::SectorDecoder decoder;
  const Outcome first = run_once(decoder, imploded, split.payload, split.out_len);
  const Outcome second = run_once(decoder, imploded, split.payload, split.out_len);
  fuzz::require_same(first.status, second.status, "status differs between two runs");
  if (first.status == mpq::Status::ok) {
    fuzz::require(first.out == second.out, "bytes differ between two runs");
  }
  return 0;
}
