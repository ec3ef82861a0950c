// SPDX-License-Identifier: MIT
// The bzip2 decoders keep libbz2's memory between streams. A stream of a
// larger block size than any before swaps the too-small block for a bigger
// one, rather than keeping both: it decodes exactly, and from then on no
// stream of any block size allocates.
#include <gtest/gtest.h>
#include <bzlib.h>

#include <string>
#include <vector>

#include "codec/bzip2_decode.h"
#include "tests/new_counter.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;

Bytes bzip2_of(const Bytes& plain, int block_size) {
  auto size = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 600);
  Bytes out(size);
  Bytes source = plain;  // libbz2 takes a non-const source
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     reinterpret_cast<char*>(source.data()),
                                     static_cast<unsigned int>(source.size()), block_size, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// Block sizes in the order decoded: each of the first three larger than
// all before it, then the same again.
const int kBlockSizes[] = {1, 5, 9, 1, 9, 5};

TEST(Bzip2Arena, LargerBlockSizesSwapTheirBlocksThenNothingIsAllocated) {
  const Bytes plain = mpqtest::pattern_bytes(5000, 4);
  codec::Bzip2Decoder decoder;
  for (size_t i = 0; i < std::size(kBlockSizes); ++i) {
    const Bytes stream = bzip2_of(plain, kBlockSizes[i]);
    Bytes out(plain.size());
    size_t produced = 0;
    const size_t before = mpqtest::news_so_far();
    EXPECT_EQ(decoder.decode(stream, out, produced), codec::DecodeStatus::ok) << "block size " << kBlockSizes[i];
    EXPECT_EQ(out, plain) << "block size " << kBlockSizes[i];
    // Once the largest block size was decoded, the arena has all it needs.
    if (i >= 3) {
      EXPECT_EQ(mpqtest::news_so_far(), before) << "allocated at step " << i << ", block size " << kBlockSizes[i];
    }
  }
}

TEST(Bzip2Arena, TheStreamingFormSwapsAlike) {
  const Bytes plain = mpqtest::pattern_bytes(5000, 5);
  codec::Bzip2Stream stream;
  for (size_t i = 0; i < std::size(kBlockSizes); ++i) {
    const Bytes packed = bzip2_of(plain, kBlockSizes[i]);
    stream.reset();
    Bytes out(plain.size());
    size_t consumed = 0;
    size_t produced = 0;
    const size_t before = mpqtest::news_so_far();
    EXPECT_EQ(stream.step(packed, true, out, consumed, produced), codec::DecodeStatus::ok)
        << "block size " << kBlockSizes[i];
    EXPECT_EQ(produced, plain.size());
    EXPECT_EQ(out, plain) << "block size " << kBlockSizes[i];
    if (i >= 3) {
      EXPECT_EQ(mpqtest::news_so_far(), before) << "allocated at step " << i << ", block size " << kBlockSizes[i];
    }
  }
}

}  // namespace
