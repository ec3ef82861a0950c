// GoogleTest prints the reader's and the decoders' outcomes by name (their
// to_string) in failure messages, instead of as raw bytes. Include it in a
// test that compares outcomes.
#pragma once

#include <ostream>

#include "codec/decode_status.h"
#include "mpq/status.h"

namespace mpq {
inline void PrintTo(Status status, std::ostream* out) { *out << to_string(status); }
}  // namespace mpq

namespace codec {
inline void PrintTo(DecodeStatus status, std::ostream* out) { *out << to_string(status); }
}  // namespace codec
