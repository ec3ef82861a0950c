// SPDX-License-Identifier: MIT
#include "mpq/methods.h"

#include <new>

namespace mpq {

// Both corrupt and more come out as corrupt, so a caller for which more is normal progress must
// handle it first, as PackedStream::pull does. Running out of memory leaves as an exception, not
// as a status.
Status from_codec(codec::DecodeStatus status) {
  switch (status) {
    case codec::DecodeStatus::ok: return Status::ok;
    case codec::DecodeStatus::no_memory: throw std::bad_alloc();  // the codecs cannot throw; the reader does
    case codec::DecodeStatus::corrupt:
    case codec::DecodeStatus::more: break;  // a whole-buffer call never stops early
  }
  return Status::corrupt;
}

// The texts are string literals, so a caller may keep the pointer and never frees it.
const char* stream_check(uint8_t method) {
  switch (method) {
    case kMethodBzip2: return "bzip2 stream corrupt or not of its length";
    case kMethodPkware: return "PKWARE stream corrupt or not of its length";
    case kMethodZlib: return "zlib stream corrupt or not of its length";
    case kMethodSparse: return "sparse stream corrupt or not of its length";
    case kMethodLzma: return "LZMA stream corrupt or not of its length";
    default: return "stream of an unknown method";
  }
}

}  // namespace mpq
