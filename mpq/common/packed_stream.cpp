// SPDX-License-Identifier: MIT
// The pipeline pulls: a read asks the last stage for output, each stage asks
// the window before it for input, and window 0 reads stored bytes from the
// source in pieces of kWindowBytes. Each read does only the work its bytes
// need; when the output is complete, the stages that had not reached their
// stream's end are run to it (bounded by intermediate_cap), so a stream is
// accepted exactly when the whole-buffer SectorDecoder would accept it.
#include "mpq/common/packed_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/checked.h"
#include "codec/libdeflate_decode.h"
#include "mpq/common/checksum.h"
#include "mpq/common/decode_work.h"

namespace mpq {
namespace {

constexpr size_t kWindowBytes = 64 * 1024;

}  // namespace

// Keeps the first failure; its reason was recorded where it happened.
Status PackedStream::fail(Status status) {
  if (failed_ == Status::ok) failed_ = status;
  return failed_;
}

Status PackedStream::open(const ArchiveSource& source, uint64_t offset, uint64_t stored_length,
                          std::optional<uint32_t> key, PackedForm form, uint64_t output_length) {
  source_ = &source;
  decryptor_.reset();
  position_ = 0;
  started_ = false;
  failed_ = Status::ok;
  failure_ = {};
  stage_count_ = 0;
  for (size_t i = 0; i < kMaxStages; ++i) {
    ended_[i] = false;
    made_[i] = 0;
    taken_[i] = 0;
    windows_[i].begin = windows_[i].end = 0;
    windows_[i].last = false;
  }
  checksum_.reset();
  running_adler_ = 0;
  digest_kept_ = false;
  earlier_ = {};
  digest_ = {};
  if (!base::fits_within(offset, stored_length, source.size())) {
    return fail(failed(failure_, Status::corrupt, Check::packed_bytes_outside_archive));
  }
  next_offset_ = offset;
  stored_left_ = stored_length;
  if (key) decryptor_.emplace(*key);
  form_ = form;
  output_length_ = output_length;
  return Status::ok;
}

void PackedStream::hold_to(std::optional<uint32_t> checksum, StoredDigest earlier) {
  assert(digest_.length == 0);  // before the first stored byte is read
  checksum_ = checksum == 0 ? std::nullopt : checksum;
  digest_kept_ = true;
  earlier_ = earlier;
}

// Every stored byte passes here once, as it will be decoded: the running
// checksum and digest are over exactly those bytes. A digest that differs
// from the earlier pass's at its length fails before it grows past it.
Status PackedStream::note_stored(std::span<const uint8_t> bytes) {
  if (checksum_) running_adler_ = sector_adler32(bytes, running_adler_);
  if (!digest_kept_) return Status::ok;  // a stream no later pass is held to
  size_t at = 0;
  if (digest_.length < earlier_.length) {
    at = static_cast<size_t>(std::min<uint64_t>(bytes.size(), earlier_.length - digest_.length));
    digest_.crc = codec::crc32_after(digest_.crc, bytes.first(at));
    digest_.length += at;
    if (digest_.length == earlier_.length && digest_.crc != earlier_.crc) {
      return failed(failure_, Status::corrupt, Check::stored_bytes_changed);
    }
  }
  digest_.crc = codec::crc32_after(digest_.crc, bytes.subspan(at));
  digest_.length += bytes.size() - at;
  return Status::ok;
}

// At the output's end: stored bytes the decoders left (after a stream's end)
// are read too, since the checksum and the earlier digest cover them all.
Status PackedStream::check_stored() {
  if (!checksum_ && digest_.length >= earlier_.length) return Status::ok;
  Window& stored = windows_[0];
  while (stored_left_ > 0) {
    stored.begin = stored.end = 0;
    const Status status = read_stored(stored);
    if (status != Status::ok) return status;
  }
  if (digest_.length < earlier_.length) return failed(failure_, Status::corrupt, Check::stored_bytes_changed);
  if (!checksum_) return Status::ok;
  const uint32_t computed = running_adler_ == 0 ? 0xFFFFFFFF : running_adler_;
  return computed == *checksum_ ? Status::ok : failed(failure_, Status::corrupt, Check::sector_checksum);
}

// Reads the method byte (compressed form) and sets up the stages. Nothing
// is recorded until every allocation has been made, so a start that ran out
// of memory is tried afresh by the next read.
Status PackedStream::start() {
  windows_[0].buffer.reserve(kWindowBytes);
  MethodChain chain;  // plain: no stages
  if (form_ == PackedForm::imploded) chain = imploded_chain();
  if (form_ == PackedForm::compressed) {
    Status status = refill(0);
    if (status != Status::ok) return status;
    const Window& stored = windows_[0];
    if (stored.begin == stored.end) return failed(failure_, Status::corrupt, Check::unit_without_method_byte);
    chain = parse_methods(stored.buffer.data()[stored.begin]);
    switch (chain.refusal) {
      case MethodRefusal::none: break;
      case MethodRefusal::no_method:
        return failed(failure_, chain.refusal_status(), Check::method_byte_0_on_unit);
      case MethodRefusal::unknown_method:
        return failed(failure_, chain.refusal_status(), Check::unknown_method);
    }
  }
  const std::span<const uint8_t> methods = chain.stages();
  for (size_t i = 0; i < methods.size(); ++i) {
    const bool final_stage = i + 1 == methods.size();
    const Status status = stages_[i].start(methods[i], final_stage ? output_length_ : intermediate_cap(output_length_));
    // parse_methods gives only methods a stage can start.
    assert(status == Status::ok);
    (void)status;
    if (i > 0) windows_[i].buffer.reserve(kWindowBytes);
  }
  if (form_ == PackedForm::compressed) ++windows_[0].begin;  // the method byte
  stage_count_ = methods.size();
  started_ = true;
  return Status::ok;
}

// Stored bytes into window 0, in whole words while more follow, so the
// decryption walk sees the block as one.
Status PackedStream::read_stored(Window& window) {
  const size_t room = window.buffer.capacity() - window.end;
  size_t length = static_cast<size_t>(std::min<uint64_t>(room, stored_left_));
  if (length < stored_left_) length &= ~size_t{3};
  const std::span<uint8_t> piece(window.buffer.data() + window.end, length);
  if (length > 0) {
    const Status status = source_->read_at(next_offset_, piece);
    if (status != Status::ok) return failed(failure_, status, Check::packed_bytes_unreadable);
  }
  if (decryptor_) decryptor_->run(piece);
  const Status noted = note_stored(piece);
  if (noted != Status::ok) return noted;
  next_offset_ += length;
  stored_left_ -= length;
  window.end += length;
  window.last = stored_left_ == 0;
  assert(window.end <= window.buffer.capacity());
  return Status::ok;
}

// Moves what is left of a window to its front and adds what comes next.
Status PackedStream::refill(size_t index) {
  Window& window = windows_[index];
  assert(window.buffer.capacity() == kWindowBytes);  // the memory the header promises: one window a stage
  if (window.last) return Status::ok;
  if (window.begin > 0) {
    const size_t kept = window.end - window.begin;
    if (kept > 0) std::memmove(window.buffer.data(), window.buffer.data() + window.begin, kept);
    window.begin = 0;
    window.end = kept;
  }
  if (index == 0) return read_stored(window);
  size_t produced = 0;
  const std::span<uint8_t> free_part(window.buffer.data() + window.end, window.buffer.capacity() - window.end);
  const Status status = pull(index - 1, free_part, produced);
  window.end += produced;
  window.last = ended_[index - 1];
  assert(window.end <= window.buffer.capacity());  // pull fills no more than the free part
  return status;
}

// Runs stage `stage` until out is full or its stream ends.
Status PackedStream::pull(size_t stage, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  Window& in = windows_[stage];
  const bool intermediate = stage + 1 < stage_count_;
  while (produced < out.size() && !ended_[stage]) {
    if (in.begin == in.end && !in.last) {
      const Status status = refill(stage);
      if (status != Status::ok) return status;
    }
    size_t consumed = 0;
    size_t made = 0;
    const codec::DecodeStatus step =
        stages_[stage].step(in.bytes(), in.last, out.subspan(produced), consumed, made);
    in.begin += consumed;
    produced += made;
    assert(in.begin <= in.end && produced <= out.size());
    made_[stage] += made;
    taken_[stage] += consumed;
    count_decoded(made);
    if (intermediate && made_[stage] > intermediate_cap(output_length_)) {
      return failed(failure_, Status::corrupt, Check::intermediate_too_long);
    }
    if (stage > 0 && taken_[stage] > intermediate_allowance(stages_[stage].method(), made_[stage])) {
      return failed(failure_, Status::corrupt, Check::intermediate_runs_ahead);
    }
    if (step == codec::DecodeStatus::ok) {
      ended_[stage] = true;
      break;
    }
    if (step != codec::DecodeStatus::more) return failed(failure_, from_codec(step), stages_[stage].failed_check());
    if (consumed == 0 && made == 0) {
      // The codec wants more input than the window holds: add to it, once.
      const size_t had = in.end - in.begin;
      const Status status = refill(stage);
      if (status != Status::ok) return status;
      if (in.end - in.begin == had) return failed(failure_, Status::corrupt, stream_check(stages_[stage].method()));
    }
  }
  // What the drain in finish() and the work bound rely on: an intermediate
  // stage stays within its cap, a later stage within its allowance.
  assert(!intermediate || made_[stage] <= intermediate_cap(output_length_));
  assert(stage == 0 || taken_[stage] <= intermediate_allowance(stages_[stage].method(), made_[stage]));
  return Status::ok;
}

Status PackedStream::copy_plain(std::span<uint8_t> out) {
  Window& stored = windows_[0];
  size_t done = 0;
  while (done < out.size()) {
    if (stored.begin == stored.end) {
      if (stored.last) return failed(failure_, Status::corrupt, Check::stored_bytes_end_early);
      const Status status = refill(0);
      if (status != Status::ok) return status;
      if (stored.begin == stored.end) return failed(failure_, Status::corrupt, Check::stored_bytes_end_early);
    }
    const size_t take = std::min(out.size() - done, stored.end - stored.begin);
    std::memcpy(out.data() + done, stored.buffer.data() + stored.begin, take);
    stored.begin += take;
    done += take;
  }
  return Status::ok;
}

// The output is complete: the last stage must end here (a one-byte probe
// finds a longer stream), and the stages before it must reach their ends.
Status PackedStream::finish() {
  if (stage_count_ == 0) return check_stored();
  uint8_t probe = 0;
  size_t produced = 0;
  Status status = pull(stage_count_ - 1, std::span<uint8_t>(&probe, 1), produced);
  if (status != Status::ok) return status;
  if (produced != 0 || !ended_[stage_count_ - 1]) {
    return failed(failure_, Status::corrupt, stream_check(stages_[stage_count_ - 1].method()));
  }
  for (size_t stage = stage_count_ - 1; stage-- > 0;) {
    // The window after a finished stage is spare: drain into it.
    Window& spare = windows_[stage + 1];
    while (!ended_[stage]) {
      status = pull(stage, spare.buffer.first(spare.buffer.capacity()), produced);
      if (status != Status::ok) return status;
      // A pass that neither made output nor ended would be repeated for ever.
      if (produced == 0 && !ended_[stage]) return failed(failure_, Status::corrupt, stream_check(stages_[stage].method()));
    }
  }
  return check_stored();
}

Status PackedStream::read(std::span<uint8_t> out) {
  if (failed_ != Status::ok) return failed_;
  if (source_ == nullptr || out.size() > output_length_ - position_) {
    return fail(failed(failure_, Status::corrupt, Check::read_past_packed_end));
  }
  Status status = started_ ? Status::ok : start();
  if (status != Status::ok) return fail(status);
  if (stage_count_ == 0) {
    status = copy_plain(out);
  } else if (!out.empty()) {
    size_t produced = 0;
    status = pull(stage_count_ - 1, out, produced);
    if (status == Status::ok && produced != out.size()) {
      status = failed(failure_, Status::corrupt, stream_check(stages_[stage_count_ - 1].method()));  // ended early
    }
  }
  if (status != Status::ok) return fail(status);
  position_ += out.size();
  if (position_ == output_length_) {
    status = finish();
    if (status != Status::ok) return fail(status);
  }
  return Status::ok;
}

}  // namespace mpq
