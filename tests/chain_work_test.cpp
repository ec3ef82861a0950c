// SPDX-License-Identifier: MIT
// The streaming reader's work bound holds wherever in a chain the stage
// that eats input while making nothing stands: a zlib stream of endless
// empty blocks as the first, second or third stage fails after little work,
// measured by the reader's own count of decoded bytes, not by time.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mpq/common/decode_work.h"
#include "mpq/common/packed_stream.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;

constexpr uint64_t kMiB = 1 << 20;
// Enough empty blocks that decoding them all would be several times the
// bound below, small enough to pack quickly under the sanitizers.
constexpr size_t kJunk = 4 * kMiB;
constexpr uint64_t kMostDecoded = kMiB;
constexpr uint64_t kDeclared = 64 * kMiB;  // the output the unit claims

// A zlib stream that never ends and never makes a byte: empty fixed-Huffman
// blocks, 10 bits each (BFINAL 0, BTYPE 01, the end code 0000000), so four
// of them take the five bytes 02 08 20 80 00.
Bytes endless_empty_blocks(size_t size) {
  Bytes stream{0x78, 0x01};
  const uint8_t four_blocks[] = {0x02, 0x08, 0x20, 0x80, 0x00};
  while (stream.size() < size) stream.push_back(four_blocks[(stream.size() - 2) % 5]);
  return stream;
}

struct Position {
  const char* what;
  uint8_t before;  // the methods that pack the zlib stream (0: none, zlib is first)
  uint8_t after;   // a method the zlib stream's output would feed (0: none)
};

const Position kPositions[] = {
    {"zlib first, alone", 0, 0},
    {"zlib first, then sparse", 0, mpqtest::kMethodSparse},
    {"zlib second, after PKWARE", mpqtest::kMethodPkware, 0},
    {"zlib second, after PKWARE, then sparse", mpqtest::kMethodPkware, mpqtest::kMethodSparse},
    {"zlib third, after bzip2 and PKWARE", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware, 0},
    {"zlib third, after bzip2 and PKWARE, then sparse", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware,
     mpqtest::kMethodSparse},
};

// The unit's stored bytes: the method byte, then the junk packed by the
// methods before zlib (or as it is).
Bytes unit_of(const Position& p, const Bytes& junk) {
  Bytes unit;
  if (p.before == 0) {
    unit.push_back(0);
    unit.insert(unit.end(), junk.begin(), junk.end());
  } else {
    unit = mpqtest::pack_payload(junk, p.before);
  }
  unit[0] = static_cast<uint8_t>(p.before | mpqtest::kMethodZlib | p.after);
  return unit;
}

TEST(ChainWork, EmptyBlocksFailAfterLittleWorkInEveryPosition) {
  const Bytes junk = endless_empty_blocks(kJunk);
  for (const Position& p : kPositions) {
    const Bytes unit = unit_of(p, junk);
    const mpq::MemorySource source(unit);
    for (const size_t piece : {size_t{1}, size_t{64} * 1024}) {
      mpq::PackedStream stream;
      ASSERT_EQ(stream.open(source, 0, unit.size(), std::nullopt, mpq::PackedForm::compressed, kDeclared),
                mpq::Status::ok)
          << p.what;
      Bytes out(piece);
      const uint64_t before = mpq::decoded_bytes();
      EXPECT_EQ(stream.read(out), mpq::Status::corrupt) << p.what << ", a read of " << piece;
      const uint64_t decoded = mpq::decoded_bytes() - before;
      EXPECT_LE(decoded, kMostDecoded) << p.what << ", a read of " << piece;
      // The first stage is bounded by the stored bytes, and fails where
      // they end; every later one by what it makes.
      EXPECT_EQ(stream.last_failure().check, p.before == 0 ? mpq::Check::zlib_stream
                                                              : mpq::Check::intermediate_runs_ahead)
          << p.what;
    }
  }
}

// The same through the archive: a single unit, and one sector of a file
// with 2 GiB sectors (streamed), with zlib after one and after two stages.
TEST(ChainWork, EmptyBlocksInAnArchiveFailAfterLittleWork) {
  const Bytes junk = endless_empty_blocks(kJunk);
  for (const Position& p : kPositions) {
    if (p.before == 0) continue;  // the writer packs what it is given
    for (const bool single_unit : {true, false}) {
      WriterFile f{.name = "nothing", .data = junk, .single_unit = single_unit, .compression = p.before};
      f.method_byte = static_cast<uint8_t>(p.before | mpqtest::kMethodZlib | p.after);
      const std::string what = std::string(p.what) + (single_unit ? ", single unit" : ", one 2 GiB sector");
      mpqtest::WrittenLayout layout;
      Bytes image = mpqtest::write_archive({f}, {.sector_shift = 22}, &layout);
      ASSERT_FALSE(layout.files[0].raw_sectors.at(0)) << what;
      std::shared_ptr<const mpq::Archive> archive;
      ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << what;
      Bytes out;
      mpq::FailureReason reason;
      const uint64_t before = mpq::decoded_bytes();
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4096, out, &reason), mpq::Status::corrupt) << what;
      EXPECT_LE(mpq::decoded_bytes() - before, kMostDecoded) << what;
      EXPECT_EQ(reason.check, mpq::Check::intermediate_runs_ahead) << what;
      EXPECT_TRUE(out.empty()) << what;
    }
  }
}

}  // namespace
