// The reader's small vocabulary of outcomes. Nothing in the reader throws.
#pragma once

namespace mpq {

enum class Status {
  ok,
  not_found,    // no such archive header or file name
  corrupt,      // the bytes contradict the format or the file's length
  unsupported,  // a valid feature this reader does not implement
  io_error,     // the file system failed
  no_memory,    // an allocation the archive justified could not be had
};

}  // namespace mpq
