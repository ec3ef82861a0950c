// SPDX-License-Identifier: MIT
// The method-byte chain (SectorDecoder::decode) and the bare PKWARE path
// (explode) as the file reader drives them: one decoder object for many
// sectors, so the same input is decoded twice through it and must give the
// same result; ok means exactly the sector's length. The same bytes read as
// a PackedStream (a single unit's path), in pieces of varied sizes, must
// give the same outcome and bytes; and one input's live heap bytes stay
// within a fixed budget. Work stays within its budget (work_budget.h), also
// when the stream declares far more than is read from it: an intermediate
// stream may not run ahead of its output.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_budget.h"
#include "fuzz/work_budget.h"
#include "mpq/common/methods.h"
#include "mpq/common/packed_stream.h"
#include "mpq/common/source.h"
#include "mpq/file/sector_decoder.h"

namespace {

struct Outcome {
  mpq::Status status = mpq::Status::corrupt;
  std::vector<uint8_t> out;
  mpq::FailureReason reason;  // the reader's, when status is not ok
};

Outcome run_once(mpq::SectorDecoder& decoder, bool imploded, std::span<const uint8_t> in, size_t out_len) {
  Outcome o;
  o.out.assign(out_len, 0xA5);
  std::vector<uint8_t> input(in.begin(), in.end());
  o.status = imploded ? decoder.explode(input, o.out) : decoder.decode(input, o.out);
  if (o.status != mpq::Status::ok) o.reason = decoder.last_failure();
  return o;
}

// Reads the stream in pieces until it fails or is complete.
Outcome run_streamed(const mpq::MemorySource& source, bool imploded, size_t out_len, fuzz::PieceSizes sizes) {
  Outcome o;
  mpq::PackedStream stream;
  o.status = stream.open(source, 0, source.size(), std::nullopt,
                         imploded ? mpq::PackedForm::imploded : mpq::PackedForm::compressed, out_len);
  while (o.status == mpq::Status::ok && o.out.size() < out_len) {
    std::vector<uint8_t> piece(sizes.next(out_len - o.out.size()));
    o.status = stream.read(piece);
    if (o.status == mpq::Status::ok) o.out.insert(o.out.end(), piece.begin(), piece.end());
  }
  // An empty output still has to show the stream ends there.
  if (o.status == mpq::Status::ok && out_len == 0) o.status = stream.read({});
  if (o.status != mpq::Status::ok) o.reason = stream.last_failure();
  fuzz::require(o.status != mpq::Status::ok || stream.position() == out_len, "position differs from the output");
  return o;
}

// Whole, a sector's stages make at most about 9 times its length (see
// archive_fuzz.cpp); streamed, about 14 times what is delivered, and the
// stages run at most a window ahead.
constexpr fuzz::WorkBudget kSectorWork{.per_input_byte = 16, .per_delivered_byte = 16, .before_first_byte = 1u << 20};
// Declared by the stream read only in part: far more than any stage may
// run ahead of what is read (at most intermediate_cap without the rule).
constexpr size_t kLongDeclared = 4u << 20;

// Reads the first out_len bytes of a stream declaring kLongDeclared: the
// work must follow what is read, not what is declared.
void run_declared_long(const mpq::MemorySource& source, bool imploded, size_t out_len, fuzz::PieceSizes sizes) {
  mpq::PackedStream stream;
  const fuzz::WorkMeter work;
  mpq::Status status = stream.open(source, 0, source.size(), std::nullopt,
                                   imploded ? mpq::PackedForm::imploded : mpq::PackedForm::compressed, kLongDeclared);
  std::vector<uint8_t> piece;
  while (status == mpq::Status::ok && stream.position() < out_len) {
    piece.resize(sizes.next(out_len - stream.position()));
    status = stream.read(piece);
  }
  work.check(kSectorWork, source.size(), stream.position(), "a stream declaring more than is read",
             stream.last_failure());
}

// Stages and sector buffers grow to at most intermediate_cap (about twice
// the output) each; the codecs' state is fixed (bzip2's 3.6 MiB the most);
// the stream adds 64 KiB windows; beside them the input and output copies.
size_t heap_budget(size_t in_size, size_t out_len) { return 12u * 1024 * 1024 + 8 * (in_size + out_len); }

// Whole sectors decode zlib with libdeflate, streams with zlib. libdeflate
// alone accepts a few streams zlib refuses (the reserved length codes 286
// and 287 of a fixed block, whose bytes still pass the Adler-32), so a
// chain with zlib may decode whole and fail streamed; never the other way.
bool zlib_is_lenient_here(bool imploded, std::span<const uint8_t> payload) {
  return !imploded && !payload.empty() && payload[0] != mpq::kMethodLzma && (payload[0] & mpq::kMethodZlib) != 0;
}

// A whole sector's stages are bounded by intermediate_cap alone (their work
// by the sector's length); the streaming reader also refuses an intermediate
// stream that runs ahead of what the stage reading it makes, which no
// encoder writes. So a chain may decode whole and fail streamed for that
// reason; never the other way.
bool ran_ahead(const Outcome& whole, const Outcome& streamed) {
  return whole.status == mpq::Status::ok && streamed.reason.check == mpq::Check::intermediate_runs_ahead;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split split;
  if (!fuzz::split_length(data, size, split) || split.payload.empty()) return 0;
  // The top bit of the length's high byte picks the imploded path (the
  // reader's sectors of files with flag 0x100); the length keeps 15 bits.
  const bool imploded = (split.out_len & 0x8000) != 0;
  split.out_len &= 0x7FFF;
  const mpq::MemorySource source(std::vector<uint8_t>(split.payload.begin(), split.payload.end()));
  const fuzz::HeapBudget budget(heap_budget(split.payload.size(), split.out_len));
  mpq::SectorDecoder decoder;
  const fuzz::WorkMeter whole_work;
  const Outcome first = run_once(decoder, imploded, split.payload, split.out_len);
  whole_work.check(kSectorWork, split.payload.size(), split.out_len, "a whole sector", first.reason);
  const Outcome second = run_once(decoder, imploded, split.payload, split.out_len);
  if (first.status != second.status) fuzz::broken_with("status differs between two runs", first.reason, second.reason);
  if (first.status == mpq::Status::ok) {
    fuzz::require(first.out == second.out, "bytes differ between two runs");
  }
  const uint32_t seed = fuzz::seed_of(split.payload);
  for (const uint32_t largest : {1u, 4095u, 1u << 20}) {
    const fuzz::WorkMeter streamed_work;
    const Outcome streamed = run_streamed(source, imploded, split.out_len, fuzz::PieceSizes(seed, largest));
    streamed_work.check(kSectorWork, split.payload.size(), split.out_len, "a streamed sector", streamed.reason);
    const bool zlib_refused = first.status == mpq::Status::ok && zlib_is_lenient_here(imploded, split.payload);
    if (streamed.status != first.status && !zlib_refused && !ran_ahead(first, streamed)) {
      fuzz::broken_with("streamed and whole-sector status differ", first.reason, streamed.reason);
    }
    if (first.status == mpq::Status::ok && streamed.status == mpq::Status::ok) {
      fuzz::require(streamed.out == first.out, "streamed and whole-sector bytes differ");
    }
  }
  run_declared_long(source, imploded, split.out_len, fuzz::PieceSizes(seed, 4095));
  return 0;
}
