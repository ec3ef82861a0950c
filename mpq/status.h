// The reader's small vocabulary of outcomes, and a name for each (for tests
// and fuzz messages; the console's texts are the tool's own). Nothing in the
// reader throws.
#pragma once

#include <string_view>

namespace mpq {

enum class Status {
  ok,
  not_found,    // no such archive header or file name
  corrupt,      // the bytes contradict the format or the file's length
  unsupported,  // a valid feature this reader does not implement
  io_error,     // the file system failed
  no_memory,    // an allocation the archive justified could not be had
};

constexpr std::string_view to_string(Status status) {
  switch (status) {
    case Status::ok: return "ok";
    case Status::not_found: return "not_found";
    case Status::corrupt: return "corrupt";
    case Status::unsupported: return "unsupported";
    case Status::io_error: return "io_error";
    case Status::no_memory: return "no_memory";
  }
  return "unknown status";  // only a value cast from outside the enum
}

}  // namespace mpq
