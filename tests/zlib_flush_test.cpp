// SPDX-License-Identifier: MIT
// Every stream the system's zlib writes, whatever flushes its writer asked
// for between bytes, reads the same streamed as whole: as the inner stage
// of a chain, in a sector decoded whole, in a streamed sector and in a
// single unit. And a zlib stage that takes in empty blocks while making
// nothing fails within a bounded amount of decoding.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "mpq/common/decode_work.h"
#include "mpq/common/methods.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/reader.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"
#include "writer/sparse_compress.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;

constexpr size_t kMiB = size_t{1} << 20;

// Text with zero runs, so sparse and zlib both have work.
Bytes content(size_t size) {
  Bytes bytes = mpqtest::pattern_bytes(size, 11);
  for (size_t i = 0; i < size; ++i) {
    if ((i / 900) % 4 == 1) bytes[i] = 0;
    else if ((i / 40) % 5 != 0) bytes[i] = static_cast<uint8_t>("grunt peon farm tower "[(i * 3) % 22]);
  }
  return bytes;
}

// What the writer asks of deflate() after each of the first bytes: one
// flush, or each flush zlib accepts in a row with no input between
// (Z_BLOCK, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH), which puts the
// most stream between two bytes that zlib writes.
enum class Flushes { sync, full, partial, every_kind };

std::vector<int> flushes_of(Flushes kind) {
  switch (kind) {
    case Flushes::sync: return {Z_SYNC_FLUSH};
    case Flushes::full: return {Z_FULL_FLUSH};
    case Flushes::partial: return {Z_PARTIAL_FLUSH};
    case Flushes::every_kind: return {Z_BLOCK, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH};
  }
  return {};
}

// zlib's own stream of `plain`, written a byte a call with `kind` after each
// of the first `flushed` bytes, then the rest in one call that finishes it.
Bytes zlib_with_flushes(const Bytes& plain, Flushes kind, size_t flushed) {
  z_stream s{};
  EXPECT_EQ(deflateInit(&s, 9), Z_OK);
  Bytes stream(deflateBound(&s, static_cast<uLong>(plain.size())) + 16 * plain.size() + 64);
  s.next_out = stream.data();
  s.avail_out = static_cast<uInt>(stream.size());
  s.next_in = const_cast<Bytef*>(plain.data());
  for (size_t i = 0; i < flushed && i < plain.size(); ++i) {
    s.avail_in = 1;
    for (const int flush : flushes_of(kind)) {
      EXPECT_EQ(deflate(&s, flush), Z_OK);
      s.avail_in = 0;  // the flushes after the first come with no input
    }
  }
  s.avail_in = static_cast<uInt>(plain.size() - std::min(flushed, plain.size()));
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  stream.resize(static_cast<size_t>(s.total_out));
  deflateEnd(&s);
  return stream;
}

struct FlushCase {
  const char* what;
  uint8_t method_byte;  // 0x32: bzip2, zlib, sparse; 0x0A: PKWARE, zlib
  Flushes kind;
  size_t flushed;       // bytes of the zlib stream's input with flushes after them
  size_t size;          // the file's bytes
  mpq::Status want;     // what the whole sector gives (the other readings must agree)
};

// The stored bytes of a file: the method byte, then `outer` over the zlib
// stream of the inner bytes (sparse-coded for 0x32).
WriterFile flushed_file(const FlushCase& c, const Bytes& plain, Bytes& zlib_stream) {
  const bool sparse = (c.method_byte & mpqtest::kMethodSparse) != 0;
  zlib_stream = zlib_with_flushes(sparse ? mpqtest::sparse_compress(plain) : plain, c.kind, c.flushed);
  const uint8_t outer = c.method_byte & (mpqtest::kMethodBzip2 | mpqtest::kMethodPkware);
  WriterFile f{.name = "flushed.bin", .data = zlib_stream, .compression = outer};
  f.method_byte = c.method_byte;
  return f;
}

// The class of streams that must read alike: sync and full flushes after
// each of the first 32,768 bytes (about 7 bytes of stream a byte there),
// every flush kind in a row (14), partial flushes, as an inner stage behind
// bzip2 or PKWARE; and a stream flushed after every byte, longer than any
// intermediate a one-go writer makes, which both readers refuse alike.
std::vector<FlushCase> flush_cases() {
  const uint8_t bzip2_zlib_sparse = mpqtest::kMethodBzip2 | mpqtest::kMethodZlib | mpqtest::kMethodSparse;
  const uint8_t pkware_zlib = mpqtest::kMethodPkware | mpqtest::kMethodZlib;
  // A file of 1 MiB is one sector decoded whole (or cut by small pieces); one
  // of 1 MiB + 4 KiB in 2 MiB sectors always streams.
  std::vector<FlushCase> cases;
  for (const size_t size : {kMiB, kMiB + 4096}) {
    cases.push_back({"bzip2+zlib+sparse, a sync flush after each of the first 32,768 bytes", bzip2_zlib_sparse,
                     Flushes::sync, 32768, size, mpq::Status::ok});
  }
  constexpr size_t kSmaller = 256 * 1024;
  cases.push_back({"bzip2+zlib+sparse, a full flush after each of the first 32,768 bytes", bzip2_zlib_sparse,
                   Flushes::full, 32768, kSmaller, mpq::Status::ok});
  cases.push_back({"bzip2+zlib+sparse, every flush kind after each of the first 16,384 bytes", bzip2_zlib_sparse,
                   Flushes::every_kind, 16384, kSmaller, mpq::Status::ok});
  cases.push_back({"bzip2+zlib+sparse, a partial flush after each of the first 65,536 bytes", bzip2_zlib_sparse,
                   Flushes::partial, 65536, kSmaller, mpq::Status::ok});
  cases.push_back({"PKWARE+zlib, every flush kind after each of the first 16,384 bytes", pkware_zlib,
                   Flushes::every_kind, 16384, kSmaller, mpq::Status::ok});
  cases.push_back({"bzip2+zlib+sparse, a sync flush after every byte: past the cap", bzip2_zlib_sparse,
                   Flushes::sync, 96 * 1024, 96 * 1024, mpq::Status::corrupt});
  return cases;
}

TEST(ZlibFlushes, EveryFlushPatternReadsStreamedAsWhole) {
  for (const FlushCase& c : flush_cases()) {
    const Bytes plain = content(c.size);
    Bytes zlib_stream;
    const WriterFile written = flushed_file(c, plain, zlib_stream);
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.size) + " bytes, zlib stream " +
                 std::to_string(zlib_stream.size()) + " bytes");
    // The stream really is one a one-go writer never makes where the case
    // says it is past the cap, and within the cap elsewhere.
    const uint64_t inner = (c.method_byte & mpqtest::kMethodSparse) != 0 ? mpqtest::sparse_compress(plain).size()
                                                                          : plain.size();
    EXPECT_EQ(zlib_stream.size() > mpq::intermediate_cap(c.size), c.want != mpq::Status::ok) << "inner " << inner;
    for (const bool single_unit : {false, true}) {
      WriterFile f = written;
      f.single_unit = single_unit;
      mpqtest::WrittenLayout layout;
      Bytes image = mpqtest::write_archive({f}, {.sector_shift = 12}, &layout);  // 2 MiB sectors
      ASSERT_FALSE(layout.files[0].raw_sectors.at(0)) << "the outer method must pack the zlib stream";
      mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, static_cast<uint32_t>(c.size));
      // The same stored bytes decoded whole, as a sector of up to 1 MiB is.
      const mpqtest::WrittenFile& file = layout.files[0];
      const uint64_t begin = file.data_offset + (single_unit ? 0 : file.sector_table[0]);
      const uint64_t end = file.data_offset + (single_unit ? file.stored_size : file.sector_table[1]);
      mpq::SectorDecoder decoder;
      Bytes whole(c.size);
      const mpq::Status whole_status = decoder.decode(
          std::span<const uint8_t>(image.data() + begin, static_cast<size_t>(end - begin)), whole);
      EXPECT_EQ(whole_status, c.want) << "whole: " << decoder.last_failure();
      if (whole_status == mpq::Status::ok) {
        EXPECT_TRUE(whole == plain) << "whole";
      }
      std::shared_ptr<const mpq::Archive> archive;
      ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok);
      // 4 MiB pieces take a sector of 1 MiB whole; 4096-byte ones cut it,
      // and a longer sector or a unit streams at any piece.
      for (const size_t piece : {size_t{4096}, 4 * kMiB}) {
        Bytes out;
        mpq::FailureReason reason;
        EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, piece, out, &reason), whole_status)
            << (single_unit ? "single unit" : "sector") << ", pieces of " << piece << ": " << reason;
        if (whole_status == mpq::Status::ok) {
          EXPECT_TRUE(out == plain) << (single_unit ? "single unit" : "sector") << ", pieces of " << piece;
        }
      }
    }
  }
}

}  // namespace

namespace {

// A zlib stream that makes one byte (a stored block of one) for every 20
// empty stored blocks (100 bytes): more than 14 bytes of stream a byte, which
// no zlib writer reaches, `size` bytes of it in all.
Bytes trickle(size_t size) {
  Bytes stream = {0x78, 0x9C};
  while (stream.size() < size) {
    stream.insert(stream.end(), {0x00, 0x01, 0x00, 0xFE, 0xFF, 'x'});
    for (int i = 0; i < 20; ++i) stream.insert(stream.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  }
  return stream;
}

// 1 MiB of it behind bzip2, as the zlib stage of 0x32, which bzip2 packs
// into a few kilobytes: the streamed reader stops it within a window of
// intermediate bytes, as a unit (also one declaring 256 MiB) and as a
// sector of 2 MiB.
TEST(ZlibFlushes, AStageThatMakesLittleFromMuchFailsWithinBoundedWork) {
  struct TrickleCase {
    const char* what;
    bool single_unit;
    uint16_t sector_shift;
    uint32_t declared;
  };
  const TrickleCase cases[] = {
      {"single unit of 2 MiB", true, 3, 2 << 20},
      {"single unit declaring 256 MiB", true, 3, 256u << 20},
      {"one sector of 2 MiB (2 GiB sectors)", false, 22, 2 << 20},
  };
  const Bytes stream = trickle(kMiB);
  for (const TrickleCase& c : cases) {
    WriterFile f{.name = "trickle", .data = stream, .single_unit = c.single_unit, .compression = mpqtest::kMethodBzip2};
    f.method_byte = mpqtest::kMethodBzip2 | mpqtest::kMethodZlib | mpqtest::kMethodSparse;
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({f}, {.sector_shift = c.sector_shift}, &layout);
    ASSERT_LT(image.size(), 64 * 1024) << c.what << ": the stream packs small";
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, c.declared);
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    for (const size_t piece : {size_t{4096}, 4 * kMiB}) {
      Bytes out;
      mpq::FailureReason reason;
      const uint64_t before = mpq::decoded_bytes();
      EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, piece, out, &reason), mpq::Status::corrupt) << c.what;
      EXPECT_EQ(reason.check, mpq::Check::intermediate_runs_ahead) << c.what;
      EXPECT_LE(mpq::decoded_bytes() - before, 256 * 1024) << c.what << ", pieces of " << piece;
    }
  }
}

}  // namespace
