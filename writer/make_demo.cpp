// SPDX-License-Identifier: MIT
// make_demo OUT_PATH [MEMBER_PATH]: writes the bundled demo archive, a
// format-1 archive holding an encrypted, multi-sector "arr\units.dat" and a
// "(listfile)", and, when asked, the bytes of "arr\units.dat" alone, which an
// extraction must reproduce. The same bytes on every run.
#include <cstdio>
#include <exception>
#include <string>

#include "writer/mpq_writer.h"

namespace {

constexpr uint32_t kUnitCount = 228;

// One column of per-unit values, as a unit table stores them.
struct Column {
  uint8_t width;  // bytes per value: 1, 2 or 4
  uint32_t limit; // values lie in [0, limit)
};

// 41 bytes a unit: 9,348 bytes, three 4,096-byte sectors.
constexpr Column kColumns[] = {
    {1, 250}, {2, 228}, {2, 228}, {2, 228}, {4, 1000000}, {1, 2},  {1, 10}, {1, 4},
    {2, 1200}, {2, 250}, {1, 8},  {2, 64},  {1, 32},   {1, 64},  {4, 1 << 20},
    {1, 5},   {2, 128}, {2, 128}, {1, 12}, {2, 500},  {2, 500}, {1, 16}, {2, 2000}, {1, 3},
};

mpqtest::Bytes units_table() {
  mpqtest::Bytes out;
  uint32_t state = 0x554E4954;  // xorshift: deterministic, varied values
  for (const Column& column : kColumns) {
    for (uint32_t unit = 0; unit < kUnitCount; ++unit) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const uint32_t value = state % column.limit;
      for (uint8_t byte = 0; byte < column.width; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
    }
  }
  return out;
}

mpqtest::Bytes text_bytes(const std::string& text) { return mpqtest::Bytes(text.begin(), text.end()); }

mpqtest::Bytes demo_archive(const mpqtest::Bytes& units_data) {
  mpqtest::WriterFile units;
  units.name = "arr\\units.dat";
  units.data = units_data;
  units.encrypted = true;  // so the demo goes through real decryption
  mpqtest::WriterFile listfile;
  listfile.name = "(listfile)";
  listfile.data = text_bytes("arr\\units.dat\r\n(listfile)\r\n");
  return mpqtest::write_archive({units, listfile});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_demo OUT_PATH [MEMBER_PATH]\n");
    return 2;
  }
  try {
    const mpqtest::Bytes units_data = units_table();
    mpqtest::write_file(argv[1], demo_archive(units_data));
    if (argc == 3) mpqtest::write_file(argv[2], units_data);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_demo: %s\n", error.what());
    return 1;
  }
  return 0;
}
