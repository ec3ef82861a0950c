// SPDX-License-Identifier: MIT
// The reader's small vocabulary of outcomes, and a name for each (for tests
// and fuzz messages; the console's texts are the tool's own).
//
// The rule for failure in the reader: a format or I/O failure is a Status;
// running out of memory throws std::bad_alloc, from operator new and the
// containers alike, and from from_codec() where a codec (which must not
// throw inside its C library's callbacks) reports DecodeStatus::no_memory.
// Nothing else is thrown. Only the seven archive operations
// (archive/builtin_library.cpp) catch it, and turn it into their failure
// result.
#pragma once

#include <string_view>

namespace mpq {

enum class Status {
  ok,
  not_found,    // no such archive header or file name
  corrupt,      // the bytes contradict the format or the file's length
  unsupported,  // a valid feature this reader does not implement
  io_error,     // the file system failed
};

constexpr std::string_view to_string(Status status) {
  switch (status) {
    case Status::ok: return "ok";
    case Status::not_found: return "not_found";
    case Status::corrupt: return "corrupt";
    case Status::unsupported: return "unsupported";
    case Status::io_error: return "io_error";
  }
  return "unknown status";  // only a value cast from outside the enum
}

}  // namespace mpq
