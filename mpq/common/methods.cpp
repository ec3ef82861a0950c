// SPDX-License-Identifier: MIT
#include "mpq/common/methods.h"

#include <new>

namespace mpq {

Status from_codec(codec::DecodeStatus status) {
  switch (status) {
    case codec::DecodeStatus::ok: return Status::ok;
    case codec::DecodeStatus::no_memory: throw std::bad_alloc();  // the codecs cannot throw; the reader does
    case codec::DecodeStatus::corrupt:
    case codec::DecodeStatus::more: break;  // a whole-buffer call never stops early
  }
  return Status::corrupt;
}

base::Check stream_check(uint8_t method) {
  switch (method) {
    case kMethodBzip2: return base::Check::bzip2_stream;
    case kMethodPkware: return base::Check::pkware_stream;
    case kMethodZlib: return base::Check::zlib_stream;
    case kMethodSparse: return base::Check::sparse_stream;
    case kMethodLzma: return base::Check::lzma_stream;
    default: return base::Check::unknown_method_stream;
  }
}

}  // namespace mpq
