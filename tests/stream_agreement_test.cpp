// SPDX-License-Identifier: MIT
// The streaming reader (PackedStream: single units, cut or long sectors)
// accepts exactly what the whole-buffer decoder (SectorDecoder: whole
// sectors) accepts, at the edges where the two are built differently: a
// stream one byte longer or shorter than its unit or sector, and an
// intermediate stream of exactly the cap or one byte over it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "mpq/common/methods.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/reader.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;

Bytes compressible(size_t size, uint32_t seed) {
  Bytes bytes = mpqtest::pattern_bytes(size, seed);
  const char words[] = "zergling hydralisk overlord drone hatchery ";
  for (size_t i = 0; i < size; ++i) {
    if ((i / 600) % 4 == 1) bytes[i] = 0;
    else if ((i / 30) % 6 != 0) bytes[i] = static_cast<uint8_t>(words[(i * 13 + seed) % (sizeof words - 1)]);
  }
  return bytes;
}

struct Method {
  const char* what;
  uint8_t compression;  // 0: imploded
  bool lzma_end_marker = true;
};

const Method kMethods[] = {
    {"zlib", mpqtest::kMethodZlib},
    {"bzip2", mpqtest::kMethodBzip2},
    {"PKWARE", mpqtest::kMethodPkware},
    {"sparse", mpqtest::kMethodSparse},
    {"LZMA with end marker", mpqtest::kMethodLzma},
    {"LZMA without end marker", mpqtest::kMethodLzma, false},
    {"imploded", 0},
};

WriterFile file_of(const Method& m, Bytes data, bool single_unit) {
  WriterFile f{.name = "units\\stream.bin", .data = std::move(data), .single_unit = single_unit,
               .compression = m.compression, .imploded = m.compression == 0};
  f.lzma_end_marker = m.lzma_end_marker;
  return f;
}

// The stored bytes [offset, offset + length) through the whole-buffer decoder.
mpq::Status decode_whole(const Bytes& image, uint64_t offset, uint32_t length, bool imploded, size_t out_length,
                         Bytes& out, mpq::FailureReason& reason) {
  const std::span<const uint8_t> stored(image.data() + offset, length);
  mpq::SectorDecoder decoder;
  out.assign(out_length, 0);
  const mpq::Status status = imploded ? decoder.explode(stored, out) : decoder.decode(stored, out);
  reason = decoder.last_failure();
  return status;
}

// Reads the member from the archive image in pieces of each size: the
// status must be want, and a good read gives exactly plain.
void expect_read_in_pieces(const Bytes& image, const std::string& name, std::initializer_list<size_t> pieces,
                           mpq::Status want, const Bytes& plain, const std::string& what) {
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << what;
  for (const size_t piece : pieces) {
    Bytes out;
    mpq::FailureReason reason;
    EXPECT_EQ(mpqtest::read_member(archive, name, 0, piece, out, &reason), want)
        << what << ", streamed in pieces of " << piece << ": " << reason;
    if (want == mpq::Status::ok) {
      EXPECT_TRUE(out == plain) << what << ", pieces of " << piece;
    }
  }
}

// A unit whose stream makes `delta` bytes more than the length the block
// table gives (one more, none, one less): both readers take exactly the
// stream of the unit's length, and refuse the other two alike.
TEST(StreamAgreement, AUnitStreamOneByteLongerOrShorterThanItsLength) {
  constexpr size_t kLength = 30000;
  for (const Method& m : kMethods) {
    for (const int delta : {1, 0, -1}) {
      const Bytes plain = compressible(kLength + delta, 7);
      const WriterFile f = file_of(m, plain, true);
      mpqtest::WrittenLayout layout;
      Bytes image = mpqtest::write_archive({f}, {}, &layout);
      ASSERT_FALSE(layout.files[0].raw_sectors.at(0)) << m.what;
      mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size, kLength);
      const mpq::Status want = delta == 0 ? mpq::Status::ok : mpq::Status::corrupt;
      const std::string what = std::string(m.what) + ", stream " + std::to_string(delta) + " bytes over";

      Bytes whole;
      mpq::FailureReason reason;
      EXPECT_EQ(decode_whole(image, layout.files[0].data_offset, layout.files[0].stored_size, m.compression == 0,
                             kLength, whole, reason),
                want)
          << what << ", whole buffer: " << reason;
      if (want == mpq::Status::ok) {
        EXPECT_TRUE(whole == plain) << what << ", whole buffer";
      }

      expect_read_in_pieces(image, f.name, {size_t{1} << 20, size_t{4096}, size_t{kLength - 1}}, want, plain, what);
    }
  }
}

// The same edge in a file's last sector, read whole (the whole-buffer
// decoder) and streamed (in pieces that cut it, or as a sector over 1 MiB).
TEST(StreamAgreement, ALastSectorStreamOneByteLongerOrShorterOnEveryPath) {
  struct Path {
    const char* what;
    uint16_t sector_shift;
    size_t length;  // of the file
    size_t piece;
  };
  const Path paths[] = {
      {"whole sectors", 3, 2 * 4096 + 500, 4u << 20},
      {"pieces that cut the sectors", 3, 2 * 4096 + 500, 1000},
      {"one sector of 1.5 MiB, streamed", 12, 3u << 19, 4u << 20},
  };
  for (const Path& path : paths) {
    const size_t sector = size_t{512} << path.sector_shift;
    const size_t length = path.length;
    const uint32_t last = static_cast<uint32_t>((length - 1) / sector);
    for (const Method& m : kMethods) {
      for (const int delta : {1, 0, -1}) {
        const Bytes plain = compressible(length + delta, 9);
        const WriterFile f = file_of(m, plain, false);
        mpqtest::WrittenLayout layout;
        Bytes image = mpqtest::write_archive({f}, {.sector_shift = path.sector_shift}, &layout);
        ASSERT_FALSE(layout.files[0].raw_sectors.at(last)) << m.what;
        mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size,
                                 static_cast<uint32_t>(length));
        const std::string what = std::string(m.what) + ", last sector's stream " + std::to_string(delta) +
                                 " bytes over, " + path.what;
        std::shared_ptr<const mpq::Archive> archive;
        ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << what;
        Bytes out;
        mpq::FailureReason reason;
        const mpq::Status status = mpqtest::read_member(archive, f.name, 0, path.piece, out, &reason);
        if (delta == 0) {
          EXPECT_EQ(status, mpq::Status::ok) << what << ": " << reason;
          EXPECT_TRUE(out == plain) << what;
        } else {
          EXPECT_EQ(status, mpq::Status::corrupt) << what;
          EXPECT_EQ(reason.sector, last) << what << ": " << reason;
        }
      }
    }
  }
}

Bytes zlib_of(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// An intermediate zlib stream with bytes after its end, which zlib leaves
// alone: of exactly intermediate_cap bytes it is accepted by both readers,
// one byte over it refused by both, whichever stages lie before it.
TEST(StreamAgreement, AnIntermediateOfExactlyTheCapAndOneByteOver) {
  constexpr size_t kLength = 5000;
  const Bytes plain = compressible(kLength, 11);
  const uint64_t cap = mpq::intermediate_cap(kLength);
  const Bytes inner = zlib_of(plain);
  ASSERT_LT(inner.size(), cap);
  struct Outer {
    const char* what;
    uint8_t methods;  // packing the zlib intermediate
  };
  const Outer outers[] = {
      {"PKWARE over zlib", mpqtest::kMethodPkware},
      {"bzip2 over PKWARE over zlib", mpqtest::kMethodBzip2 | mpqtest::kMethodPkware},
  };
  for (const Outer& outer : outers) {
    for (const uint64_t length : {cap, cap + 1}) {
      Bytes intermediate = inner;
      intermediate.resize(length, 0x5A);
      const std::string what = std::string(outer.what) + ", an intermediate of " +
                               (length == cap ? "exactly the cap" : "the cap and one byte");
      const mpq::Status want = length == cap ? mpq::Status::ok : mpq::Status::corrupt;
      WriterFile f{.name = "units\\capped.bin", .data = intermediate, .single_unit = true,
                   .compression = outer.methods};
      f.method_byte = outer.methods | mpqtest::kMethodZlib;
      mpqtest::WrittenLayout layout;
      Bytes image = mpqtest::write_archive({f}, {}, &layout);
      ASSERT_FALSE(layout.files[0].raw_sectors.at(0)) << what;
      mpqtest::set_block_field(image, layout, layout.block_indexes[0], mpqtest::BlockField::file_size, kLength);

      Bytes whole;
      mpq::FailureReason reason;
      EXPECT_EQ(decode_whole(image, layout.files[0].data_offset, layout.files[0].stored_size, false, kLength, whole,
                             reason),
                want)
          << what << ", whole buffer: " << reason;
      if (want == mpq::Status::ok) {
        EXPECT_TRUE(whole == plain) << what << ", whole buffer";
      }

      expect_read_in_pieces(image, f.name, {size_t{1}, size_t{4096}, size_t{1} << 20}, want, plain, what);
    }
  }
}

// Stored bytes after a unit's stream: every codec but sparse stops at its
// stream's end and leaves them; sparse counts them as input left over. The
// two readers judge them alike.
TEST(StreamAgreement, StoredBytesAfterAUnitsStream) {
  constexpr size_t kLength = 30000;
  const Bytes plain = compressible(kLength, 7);
  for (const Method& m : kMethods) {
    for (const uint32_t padding : {1u, 5000u}) {
      WriterFile f = file_of(m, plain, true);
      f.padding_after = padding;
      const mpq::Status want = m.compression == mpqtest::kMethodSparse ? mpq::Status::corrupt : mpq::Status::ok;
      const std::string what = std::string(m.what) + ", " + std::to_string(padding) + " bytes after the stream";
      mpqtest::WrittenLayout layout;
      const Bytes image = mpqtest::write_archive({f}, {}, &layout);
      Bytes whole;
      mpq::FailureReason reason;
      EXPECT_EQ(decode_whole(image, layout.files[0].data_offset, layout.files[0].stored_size, m.compression == 0,
                             kLength, whole, reason),
                want)
          << what << ", whole buffer: " << reason;
      expect_read_in_pieces(image, f.name, {size_t{4096}, size_t{1} << 20}, want, plain, what);
    }
  }
}

}  // namespace
