// SPDX-License-Identifier: MIT
// Small archives made by the test writer, one for each layout the reader
// knows (formats 1 to 4, stored, encrypted, compressed with each method,
// imploded, single unit, sector checksums, HET/BET, user data). The fuzz
// seeds and the damage test both start from them.
#pragma once

#include <string>
#include <vector>

#include "writer/mpq_writer.h"

namespace fuzz {

struct SampleArchive {
  std::string what;
  mpqtest::Bytes image;
  mpqtest::WrittenLayout layout;
  std::vector<std::string> names;  // every file written, (listfile) included
};

std::vector<SampleArchive> sample_archives();

}  // namespace fuzz
