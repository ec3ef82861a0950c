// SPDX-License-Identifier: MIT
#include "mpq/common/method_stream.h"

#include <cassert>

#include "mpq/common/methods.h"

namespace mpq {

MethodStream::MethodStream() = default;
MethodStream::~MethodStream() = default;

// The method is recorded only once its codec exists: a start that ran out
// of memory leaves no method whose codec is missing.
Status MethodStream::start(uint8_t method, uint64_t output_length) {
  switch (method) {
    case kMethodBzip2: ensure_codec(bzip2_).reset(); break;
    case kMethodPkware: ensure_codec(pkware_).reset(); break;
    case kMethodZlib: ensure_codec(zlib_).reset(); break;
    case kMethodSparse: sparse_.reset(); break;
    case kMethodLzma: ensure_codec(lzma_).reset(output_length); break;
    default:
      method_ = 0;
      return Status::unsupported;
  }
  method_ = method;
  return Status::ok;
}

base::Check MethodStream::failed_check() const {
  base::Check check = base::Check::none;
  if (method_ == kMethodPkware) check = pkware_->last_check();
  if (method_ == kMethodSparse) check = sparse_.last_check();
  return check != base::Check::none ? check : stream_check(method_);
}

codec::DecodeStatus MethodStream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                                       size_t& consumed, size_t& produced) {
  codec::DecodeStatus status = codec::DecodeStatus::corrupt;
  consumed = 0;
  produced = 0;
  switch (method_) {
    case kMethodBzip2: status = bzip2_->step(in, in_is_last, out, consumed, produced); break;
    case kMethodPkware: status = pkware_->step(in, in_is_last, out, consumed, produced); break;
    case kMethodZlib: status = zlib_->step(in, in_is_last, out, consumed, produced); break;
    case kMethodSparse: status = sparse_.step(in, in_is_last, out, consumed, produced); break;
    case kMethodLzma: status = lzma_->step(in, in_is_last, out, consumed, produced); break;
    default: break;
  }
  // The streaming contract every codec keeps, which the stages' counts rely on.
  assert(consumed <= in.size() && produced <= out.size());
  return status;
}

}  // namespace mpq
