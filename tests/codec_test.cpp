// SPDX-License-Identifier: MIT
// Tables of small cases for the zlib (zlib and libdeflate), bzip2, LZMA and
// sparse decoders: valid streams give exact bytes, every truncation and
// garbage fail, an output one byte short is corrupt, a larger one is fine,
// nothing is written past the output, and the stateful decoders keep working
// after failed calls. Every streaming form (these, PKWARE's and the readers'
// method streams) agrees with its whole-buffer form on every case, fed by
// the shared driver (tests/support/stream_driver.h).
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bzip2_decode.h"
#include "codec/libdeflate_decode.h"
#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "codec/sparse_expand.h"
#include "codec/zlib_inflate.h"
#include "mpq/common/method_stream.h"
#include "mpq/common/methods.h"
#include "tests/new_counter.h"
#include "tests/support/status_names.h"
#include "tests/support/stream_driver.h"
#include "writer/pkware_implode.h"
#include "writer/sparse_compress.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec::DecodeStatus;
using Decode = std::function<DecodeStatus(std::span<const uint8_t>, std::span<uint8_t>, size_t&)>;

constexpr DecodeStatus kOk = DecodeStatus::ok;
constexpr DecodeStatus kCorrupt = DecodeStatus::corrupt;

// Reads the digits two at a time and skips spaces wherever they stand, so "0 1 ff" gives the bytes
// 01 ff. The digits must come in pairs: a lone one at the end stays in pair and adds no byte.
Bytes hex(std::string_view digits) {
  Bytes bytes;
  std::string pair;
  for (const char c : digits) {
    if (c == ' ') continue;
    pair += c;
    if (pair.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
      pair.clear();
    }
  }
  return bytes;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes a by value and appends to that copy, so the stream a caller passes in is unchanged and can
// serve further cases.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The argument must not be empty, because pop_back on an empty vector is undefined.
Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

// XOR with 0x55 inverts four bits, so the byte at that place is sure to change whatever it held.
// An offset past the end throws from at() instead of leaving the stream undamaged.
Bytes flipped(Bytes b, size_t at) {
  b.at(at) ^= 0x55;
  return b;
}

// Compressible but not trivial: words, zero runs of every length and noise.
Bytes sample(size_t size) {
  // The seed is fixed, so a given size gives the same bytes on every run, and a shorter sample is
  // a prefix of a longer one. The first step gives seed 3554416254 and pick 54236; 54236 % 3 is 2,
  // so the first byte is the low byte of pick, 0xdc.
  Bytes bytes;
  uint32_t seed = 12345;
  while (bytes.size() < size) {
    seed = seed * 1103515245u + 12345u;
    // The upper 16 bits are used because the low bits of a generator of this kind, taken modulo a
    // power of two, repeat after very short periods.
    const uint32_t pick = seed >> 16;
    if (pick % 3 == 0) {
      // Gives 0 to 139 zeros, which crosses the 130 that the longest sparse run token can hold. A
      // count of 0 adds nothing, but the seed has moved on, so the loop still gets further.
      bytes.insert(bytes.end(), pick % 140, 0);
    } else if (pick % 3 == 1) {
      for (const char c : std::string_view("sector of an archive ")) bytes.push_back(static_cast<uint8_t>(c));
    } else {
      bytes.push_back(static_cast<uint8_t>(pick));
    }
  }
  // The last run or phrase may go past the size asked for, by up to 138 bytes when a run of 139
  // zeros starts one byte before the end. The surplus is cut here.
  bytes.resize(size);
  return bytes;
}

// One row of a decoder's table. out_len is the room given to the decoder and may be larger than
// the plain data, so the length expected on success is that of want_bytes, not out_len.
struct Case {
  std::string what;
  Bytes input;
  size_t out_len;
  DecodeStatus want;
  Bytes want_bytes;  // the output when want is ok
};

using mpqtest::Decoded;

// Decodes into exactly out_len bytes, guarded (tests/support/stream_driver.h).
Decoded run(const Decode& decode, const Bytes& input, size_t out_len) {
  return mpqtest::decode_whole(decode, input, out_len);
}

// Compares the status first, and the bytes only when success was both wanted and reported. What a
// failing decoder left in its output is thus not held to anything, and a wrong status is reported
// once instead of three times.
void check_case(const Decode& decode, const Case& c) {
  const Decoded got = run(decode, c.input, c.out_len);
  EXPECT_EQ(got.status, c.want) << c.what;
  if (c.want == kOk && got.status == kOk) {
    EXPECT_EQ(got.produced, c.want_bytes.size()) << c.what;
    // want_bytes has the plain length even where out_len is 7 larger, so this holds only if out
    // comes back cut to the bytes produced.
    EXPECT_EQ(got.out, c.want_bytes) << c.what;
  }
}

void check_cases(const Decode& decode, const std::vector<Case>& cases) {
  for (const Case& c : cases) check_case(decode, c);
}

// Tries every proper prefix, from no bytes at all up to one byte less than the stream; the whole
// stream is left out because it is valid. All the calls go through the same decode, so a stateful
// decoder also meets each prefix straight after a failure.
void check_every_prefix_fails(const Decode& decode, const Bytes& stream, size_t out_len,
                              const std::string& what) {
  for (size_t length = 0; length < stream.size(); ++length) {
    const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(run(decode, prefix, out_len).status, kCorrupt) << what << " cut to " << length;
  }
}

// The cases every decoder shares for one valid stream of `plain`.
void add_size_cases(std::vector<Case>& cases, const std::string& what, const Bytes& stream,
                    const Bytes& plain) {
  // The larger output leaves 7 bytes of room over, which shows that the decoder stops at the end
  // of the stream and reports the real length instead of filling the buffer.
  cases.push_back({what + ": exact output", stream, plain.size(), kOk, plain});
  cases.push_back({what + ": larger output", stream, plain.size() + 7, kOk, plain});
  // An empty plain has no output one byte shorter: size() - 1 would wrap to the largest size_t and
  // ask for a buffer of that length.
  if (!plain.empty()) {
    cases.push_back({what + ": output one byte short", stream, plain.size() - 1, kCorrupt, {}});
  }
}

// ---- zlib ----

Bytes zlib_of(const Bytes& plain, int level) {
  // size goes in as the room available and comes back from compress2 as the length written, which
  // is why out is first made as large as the bound and then cut.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level), Z_OK);
  out.resize(size);
  return out;
}

// window_bits as for deflateInit2: negative raw deflate, +16 gzip.
Bytes deflate_with(const Bytes& plain, int window_bits, const Bytes& dictionary = {}) {
  // Zeroing the struct leaves zalloc, zfree and opaque null, which tells zlib to use its own
  // allocator. deflateInit2 reads these fields, so they must be set before it.
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The dictionary has to be set after the init and before the first deflate call. With a zlib
  // wrapper it also sets the header's dictionary flag and stores the dictionary's checksum, and
  // the preset dictionary case relies on that mark.
  if (!dictionary.empty()) {
    deflateSetDictionary(&s, dictionary.data(), static_cast<uInt>(dictionary.size()));
  }
  // The bound is asked for after the init because it depends on the wrapper and settings chosen
  // there. The single deflate call below has to finish the stream, so the buffer must hold all of
  // it at once.
  Bytes out(deflateBound(&s, static_cast<uLong>(plain.size())) + 32);
  // next_in is a non-const pointer by default, though deflate only reads through it, so plain is
  // not changed.
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// zlib's streaming form handed the whole stream in one step, the reference
// the libdeflate decoder is held to. With all input given, `more` means the
// stream wants more room than out has: too long for it.
DecodeStatus zlib_in_one_step(codec::ZlibStream& stream, std::span<const uint8_t> in, std::span<uint8_t> out,
                              size_t& produced) {
  // The reset comes first, so whatever a failed stream left behind cannot reach the next call.
  // This lets one ZlibStream serve a whole table of cases.
  stream.reset();
  size_t consumed = 0;
  const DecodeStatus status = stream.step(in, true, out, consumed, produced);
  return status == DecodeStatus::more ? DecodeStatus::corrupt : status;
}

// The table shared by both zlib decoders. The damaged and foreign streams get 64 bytes of room for
// a 30-byte text, so a corrupt verdict there cannot come from a lack of output space.
std::vector<Case> zlib_cases() {
  const Bytes hello = text("hello hello hello hello hello!");
  const Bytes big = sample(5000);
  std::vector<Case> cases;
  add_size_cases(cases, "empty", zlib_of({}, 6), {});
  add_size_cases(cases, "one byte", zlib_of(text("A"), 6), text("A"));
  add_size_cases(cases, "text", zlib_of(hello, 9), hello);
  add_size_cases(cases, "5000 bytes, level 1", zlib_of(big, 1), big);
  add_size_cases(cases, "5000 bytes, level 9", zlib_of(big, 9), big);
  const Bytes stream = zlib_of(hello, 9);
  cases.push_back({"garbage", hex("00 01 02 03 04 05 06 07 08 09"), 64, kCorrupt, {}});
  cases.push_back({"no input", {}, 64, kCorrupt, {}});
  cases.push_back({"raw deflate without the zlib wrapper", deflate_with(hello, -15), 64, kCorrupt, {}});
  // A gzip stream starts with 1f 8b. Read as a zlib header that is 0x1f8b, or 8075, which leaves
  // 15 when divided by 31, where a zlib header must leave 0.
  cases.push_back({"gzip wrapper", deflate_with(hello, 15 + 16), 64, kCorrupt, {}});
  cases.push_back({"preset dictionary asked for", deflate_with(hello, 15, text("hello")), 64, kCorrupt, {}});
  // A zlib stream ends in the Adler-32 of the plain data, so the last byte belongs to the
  // checksum. The deflate data before it is sound, and only the comparison at the very end can
  // find the damage.
  cases.push_back({"Adler-32 damaged", flipped(stream, stream.size() - 1), 64, kCorrupt, {}});
  // Byte 1 completes the header's check: at level 9 the header is 78 da, and 0x78da is 30938, or
  // 31 times 998. The flip turns da into 8f, and 0x788f leaves 18 instead of 0.
  cases.push_back({"header check damaged", flipped(stream, 1), 64, kCorrupt, {}});
  cases.push_back({"bytes after the stream end are not read", concat(stream, hex("de ad")), 64, kOk, hello});
  return cases;
}

// ---- zlib through libdeflate: the same table, the same verdicts ----

// Streams libdeflate must see whole: stored blocks, a 64 KiB sector, and
// matches reaching back across the full 32 KiB window.
std::vector<Case> zlib_buffer_cases() {
  // Starts from the table the streaming decoder passes, so libdeflate has to reach the same
  // verdict on every case in it before the larger streams are added.
  std::vector<Case> cases = zlib_cases();
  const Bytes sector = sample(65536);
  Bytes far_repeat = sample(40000);
  far_repeat.insert(far_repeat.end(), far_repeat.begin() + 7000, far_repeat.begin() + 7000 + 30000);
  add_size_cases(cases, "64 KiB sector, level 6", zlib_of(sector, 6), sector);
  // Level 0 stores without compressing. A stored block has a 16-bit length and holds at most 65535
  // bytes, so these 65536 bytes need more than one block.
  add_size_cases(cases, "64 KiB sector, stored blocks", zlib_of(sector, 0), sector);
  add_size_cases(cases, "matches 32 KiB back", zlib_of(far_repeat, 9), far_repeat);
  return cases;
}

// ---- bzip2 ----

Bytes bzip2_of(const Bytes& plain, int block_size) {
  // Room for input that does not shrink: 1% more than the plain size plus 600 bytes. For 5000
  // bytes that is 5000 + 50 + 600 = 5650; for the 30-byte text the 1% rounds down to 0 and the 600
  // does the work.
  auto size = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 600);
  Bytes out(size);
  Bytes source = plain;  // libbz2 takes a non-const, non-null source
  // An empty vector may return null from data(), and libbz2 refuses a null source with a parameter
  // error even when the length is 0. Reserving one byte gives it a real pointer while size() stays
  // 0.
  source.reserve(1);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     reinterpret_cast<char*>(source.data()),
                                     static_cast<unsigned int>(source.size()), block_size, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// Byte offsets in a bzip2 stream: "BZh" and the block size digit, then the
// first block's 48-bit magic, then its CRC (still byte aligned there).
constexpr size_t kBzip2BlockSizeDigit = 3;
constexpr size_t kBzip2BlockMagic = 4;
constexpr size_t kBzip2BlockCrc = 10;

std::vector<Case> bzip2_cases() {
  const Bytes hello = text("hello hello hello hello hello!");
  const Bytes big = sample(5000);
  const Bytes stream = bzip2_of(hello, 9);
  std::vector<Case> cases;
  add_size_cases(cases, "empty", bzip2_of({}, 9), {});
  add_size_cases(cases, "one byte", bzip2_of(text("A"), 9), text("A"));
  add_size_cases(cases, "text, block size 9", stream, hello);
  add_size_cases(cases, "text, block size 1", bzip2_of(hello, 1), hello);
  add_size_cases(cases, "5000 bytes", bzip2_of(big, 5), big);
  // The digit runs from '1' to '9', so '0' is the nearest value below the range. The rest of the
  // stream stays as it was, which leaves the digit as the only reason to fail.
  Bytes bad_digit = stream;
  bad_digit[kBzip2BlockSizeDigit] = '0';
  cases.push_back({"garbage", hex("00 01 02 03 04 05 06 07 08 09"), 64, kCorrupt, {}});
  cases.push_back({"no input", {}, 64, kCorrupt, {}});
  cases.push_back({"block size digit 0", bad_digit, 64, kCorrupt, {}});
  // The magic's first byte 0x31 becomes 0x64, which starts neither a block nor the end-of-stream
  // mark (0x17).
  cases.push_back({"block magic damaged", flipped(stream, kBzip2BlockMagic), 64, kCorrupt, {}});
  // Here the block itself still decodes; the failure comes from comparing the CRC of the decoded
  // bytes with the damaged one in the block header.
  cases.push_back({"block CRC damaged", flipped(stream, kBzip2BlockCrc), 64, kCorrupt, {}});
  // What follows is a second valid stream, and 64 bytes would hold both texts of 30. The expected
  // output is still one text, so decoding has to stop at the first stream's end and not run on
  // into the next.
  cases.push_back({"bytes after the stream end are not read", concat(stream, stream), 64, kOk, hello});
  return cases;
}

// ---- the stateful whole-buffer decoders, one table of tests over them ----

struct Truncated {
  // A valid stream that is to be cut at every length. out_len is the full plain length, so a
  // failure comes from the missing input and not from too little room.
  std::string what;
  Bytes stream;
  size_t out_len;
};

// A decoder that keeps state between calls, its table, and the streams
// whose every proper prefix must fail.
struct StatefulDecoder {
  // The tables are held as functions and not as vectors, so they are built inside the test that
  // calls them, and a failed EXPECT in a helper such as bzip2_of counts against that test.
  std::string name;
  std::function<Decode()> make;  // a fresh decoder, owned by the Decode
  std::function<std::vector<Case>()> cases;
  std::function<std::vector<Truncated>()> truncations;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as a dump of its raw bytes.
void PrintTo(const StatefulDecoder& decoder, std::ostream* os) { *os << decoder.name; }

// Makes a factory for Decoder. Each call of the factory builds a new decoder, and the Decode it
// returns keeps that decoder alive. Copies of one Decode share the same decoder and its state,
// while a second call of the factory starts from nothing.
template <typename Decoder, typename Call>
std::function<Decode()> maker(Call call) {
  return [call] {
    // std::function needs a callable that can be copied, which a lambda holding a unique_ptr is
    // not, so the decoder is held by shared_ptr.
    const auto decoder = std::make_shared<Decoder>();
    return Decode([decoder, call](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
      return call(*decoder, in, out, produced);
    });
  };
}

// Declared ahead because stateful_decoders names these three before the LZMA section defines them.
Decode lzma();  // a fresh decoder, owned by the Decode
std::vector<Case> lzma_cases();
std::vector<Truncated> lzma_truncations();

// One row for each whole-buffer decoder that keeps state. The StatefulCodec tests run once for
// each row, so a new decoder of this kind only needs a row here. PKWARE and sparse are plain
// functions without state and have no row.
std::vector<StatefulDecoder> stateful_decoders() {
  // The truncation lambdas run after this function has returned, so they capture hello by value; a
  // reference would dangle.
  const Bytes hello = text("hello hello hello hello hello!");
  return {
      {"zlib",
       maker<codec::ZlibStream>([](codec::ZlibStream& d, std::span<const uint8_t> in, std::span<uint8_t> out,
                                   size_t& produced) { return zlib_in_one_step(d, in, out, produced); }),
       zlib_cases,
       [hello] {
         return std::vector<Truncated>{{"text", zlib_of(hello, 9), hello.size()},
                                       {"5000 bytes", zlib_of(sample(5000), 9), 5000}};
       }},
      // libdeflate: the same table and more, the same verdicts.
      {"libdeflate",
       maker<codec::LibdeflateDecoder>([](codec::LibdeflateDecoder& d, std::span<const uint8_t> in,
                                          std::span<uint8_t> out, size_t& produced) {
         return d.decode(in, out, produced);
       }),
       zlib_buffer_cases,
       [hello] {
         // With stored blocks the plain bytes stand in the stream as they are, so a cut can fall
         // in the middle of data that needs no decoding. The missing rest still has to be noticed.
         return std::vector<Truncated>{{"text", zlib_of(hello, 9), hello.size()},
                                       {"5000 bytes", zlib_of(sample(5000), 9), 5000},
                                       {"5000 bytes stored", zlib_of(sample(5000), 0), 5000}};
       }},
      {"bzip2",
       maker<codec::Bzip2Decoder>([](codec::Bzip2Decoder& d, std::span<const uint8_t> in, std::span<uint8_t> out,
                                     size_t& produced) { return d.decode(in, out, produced); }),
       bzip2_cases,
       [hello] {
         return std::vector<Truncated>{{"text", bzip2_of(hello, 9), hello.size()},
                                       {"5000 bytes", bzip2_of(sample(5000), 1), 5000}};
       }},
      {"lzma", lzma, lzma_cases, lzma_truncations},
  };
}

class StatefulCodec : public testing::TestWithParam<StatefulDecoder> {};

TEST_P(StatefulCodec, DecodesTheTable) { check_cases(GetParam().make(), GetParam().cases()); }

TEST_P(StatefulCodec, FailsOnEveryTruncation) {
  // One decoder takes all the prefixes of all the streams in turn, so it goes through thousands of
  // failed calls without being replaced.
  const Decode decode = GetParam().make();
  for (const Truncated& t : GetParam().truncations()) check_every_prefix_fails(decode, t.stream, t.out_len, t.what);
}

TEST_P(StatefulCodec, OneDecoderServesManyCallsAcrossFailures) {
  const Decode decode = GetParam().make();
  const std::vector<Case> cases = GetParam().cases();
  // Running the table forwards and then backwards gives each case a different predecessor in each
  // direction, so valid streams follow corrupt ones and the reverse. The last case also runs twice
  // in a row where the direction turns, and so does the first where a new round begins.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) check_case(decode, c);
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) check_case(decode, *it);
  }
}

// The row's name becomes part of the test name, so names must differ within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Decoders, StatefulCodec, testing::ValuesIn(stateful_decoders()),
                         [](const testing::TestParamInfo<StatefulDecoder>& info) { return info.param.name; });

TEST(CodecBzip2, AllocatesNothingAfterTheLargestBlockSizeWasSeen) {
  const Bytes big = sample(5000);
  // The order matters: after the largest block size come smaller ones, then a stream cut by one
  // byte, then a whole one again. A failed decode must therefore neither lose the memory kept nor
  // make the next call ask for more.
  const Bytes streams[] = {bzip2_of(big, 9), bzip2_of(big, 1), bzip2_of(big, 5),
                           without_last(bzip2_of(big, 9)), bzip2_of(big, 9)};
  codec::Bzip2Decoder decoder;
  Bytes out(big.size());
  size_t produced = 0;
  // This first decode may allocate, so it stands outside the counted loop. If it failed, the
  // counts below would mean nothing, hence ASSERT.
  ASSERT_EQ(decoder.decode(streams[0], out, produced), kOk);
  for (const Bytes& stream : streams) {
    const size_t before = mpqtest::news_so_far();
    // The result is ignored on purpose: the fourth stream is cut and fails, and here only the
    // allocation count is checked.
    decoder.decode(stream, out, produced);
    EXPECT_EQ(mpqtest::news_so_far(), before) << "allocated for a stream of " << stream.size() << " bytes";
  }
  // The last stream decoded is the whole one that follows the cut one, so the decoder has to give
  // the right bytes again after the failure.
  EXPECT_EQ(out, big);
}

// ---- LZMA ----

// Made by xz 5.4.1, `printf '<text>' | xz --format=lzma [options] | xxd -p`.
// Its .lzma files always end in an end marker and declare an unknown
// length (ff x 8); the `00` in front is the filter byte (the 0x12 method
// byte before it is the caller's).
struct XzStream {
  const char* what;
  const char* plain;
  const char* lzma_file;
};
// The order counts: lzma_cases and the dictionary test take the text stream as kXzStreams[2], so
// new streams belong at the end.
const XzStream kXzStreams[] = {
    {"xz, empty", "", "5d 00 00 80 00 ff ff ff ff ff ff ff ff 00 83 ff fb ff ff c0 00 00 00"},
    {"xz, one byte", "A", "5d 00 00 80 00 ff ff ff ff ff ff ff ff 00 20 c1 fb ff ff ff e0 00 00 00"},
    {"xz, text", "hello hello hello hello hello!",
     "5d 00 00 80 00 ff ff ff ff ff ff ff ff 00 34 19 49 ee 8d e9 57 3a c7 dc cc c3 ff ff fd d1 c0 00"},
    {"xz, abc x 40",
     "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc"
     "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc",
     "5d 00 00 80 00 ff ff ff ff ff ff ff ff 00 30 98 88 ab d4 52 5d 1e ff ff fd ac 10 00"},
    {"xz --lzma1=lc=0,lp=2,pb=0,dict=4KiB, text", "hello hello hello hello hello!",
     "12 00 10 00 00 ff ff ff ff ff ff ff ff 00 34 1a 14 e2 c4 27 b4 6c 76 19 59 62 f3 ff fe 12 d0 00"},
};

// The extra byte in front moves each field of the .lzma header up by one: the properties byte from
// 0 to 1, the dictionary size from 1 to 2, the length from 5 to 6 and the data from 13 to 14.
Bytes sector_of(const char* lzma_file) { return concat(hex("00"), hex(lzma_file)); }

Decode lzma() {
  const auto decoder = std::make_shared<codec::LzmaDecoder>();
  return [decoder](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
    return decoder->decode(in, out, produced);
  };
}

// A sector without an end marker, as an archive writer that knows the
// length makes it: liblzma's LZMA1EXT encoder without ALLOW_EOPM is the
// one standard encoder that leaves the marker out (xz cannot).
Bytes lzma_without_end_marker(const Bytes& plain) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  // Replaces the preset's dictionary size with 64 KiB. The header built below is encoded from the
  // same options, so the size it declares is the one the encoder worked with.
  options.dict_size = 1 << 16;
  options.ext_flags = 0;
  // liblzma reads the filter array up to the entry with LZMA_VLI_UNKNOWN, so that terminator must
  // stay last.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
  // The encoder gets a single call with LZMA_FINISH, so all its output must fit: half as much
  // again as the plain data, and 64 bytes so that empty and tiny inputs have room too.
  Bytes data(plain.size() + plain.size() / 2 + 64);
  s.next_in = plain.data();
  s.avail_in = plain.size();
  s.next_out = data.data();
  s.avail_out = data.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  data.resize(s.total_out);
  lzma_end(&s);

  // The raw encoder writes no header, so it is made here. The properties are encoded under the
  // plain LZMA1 id and fill five bytes, the properties byte and the 32-bit dictionary size. They
  // land at offsets 1 to 5, behind the filter byte, and the six-byte vector is just long enough
  // for them.
  lzma_filter lzma1{LZMA_FILTER_LZMA1, &options};
  Bytes sector = {0x00, 0, 0, 0, 0, 0};
  EXPECT_EQ(lzma_properties_encode(&lzma1, &sector[1]), LZMA_OK);
  // Appends the length as eight bytes, lowest first: 5000 is 0x1388 and becomes 88 13 followed by
  // six zeros. The value is widened to 64 bits first, because the shifts go up to 56.
  for (int i = 0; i < 8; ++i) sector.push_back(static_cast<uint8_t>(uint64_t{plain.size()} >> (8 * i)));
  return concat(sector, data);
}

// Header offsets within a sector: filter byte, properties, dictionary size,
// advisory length, data.
constexpr size_t kLzmaFilter = 0;
constexpr size_t kLzmaProperties = 1;
constexpr size_t kLzmaDictionary = 2;
constexpr size_t kLzmaAdvisoryLength = 6;
// The sum of the fields before it: 1 filter byte, 1 properties byte, 4 for the dictionary size and
// 8 for the length.
constexpr size_t kLzmaData = 14;

// Overwrites in place and keeps the size. The replacement must fit between at and the end, because
// std::copy does not check.
Bytes with_bytes(Bytes b, size_t at, const Bytes& replacement) {
  std::copy(replacement.begin(), replacement.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

std::vector<Case> lzma_cases() {
  std::vector<Case> cases;
  // These streams carry an end marker, so the shared size cases apply to them, the one with a
  // larger output included. The streams without a marker below need their own expectations.
  for (const XzStream& xz : kXzStreams) add_size_cases(cases, xz.what, sector_of(xz.lzma_file), text(xz.plain));

  const Bytes hello = text("hello hello hello hello hello!");
  const Bytes big = sample(5000);
  const Bytes xz_hello = sector_of(kXzStreams[2].lzma_file);
  const struct {
    std::string what;
    Bytes plain;
  } unmarked[] = {{"no end marker, text", hello}, {"no end marker, 5000 bytes", big}};
  for (const auto& [what, plain] : unmarked) {
    const Bytes sector = lzma_without_end_marker(plain);
    cases.push_back({what + ": exact output", sector, plain.size(), kOk, plain});
    cases.push_back({what + ": output one byte short", sector, plain.size() - 1, kCorrupt, {}});
    // Without a marker only the length ends the stream: a larger output
    // leaves the decoder waiting for input that is not there.
    cases.push_back({what + ": larger output", sector, plain.size() + 1, kCorrupt, {}});
    // This and the short output above differ only in what is left over: two foreign bytes after a
    // finished stream are accepted, while data that would still decode to one more byte is
    // corrupt.
    cases.push_back({what + ": bytes after it are not read", concat(sector, hex("de ad")),
                     plain.size(), kOk, plain});
  }
  const Bytes no_marker = lzma_without_end_marker(hello);
  cases.push_back({"filter byte 1", with_bytes(xz_hello, kLzmaFilter, {0x01}), 64, kCorrupt, {}});
  cases.push_back({"filter byte 0x12", with_bytes(xz_hello, kLzmaFilter, {0x12}), 64, kCorrupt, {}});
  // The byte packs the three settings as (pb * 5 + lp) * 9 + lc. The largest valid one is (4 * 5 +
  // 4) * 9 + 8 = 224, so 225 is the first value out of range.
  cases.push_back({"properties byte 225 (lc/lp/pb out of range)",
                   with_bytes(xz_hello, kLzmaProperties, {225}), 64, kCorrupt, {}});
  cases.push_back({"declared 4 GiB dictionary still decodes",
                   with_bytes(xz_hello, kLzmaDictionary, hex("ff ff ff ff")), hello.size(), kOk, hello});
  // The other extreme of the same field: neither a huge nor a zero dictionary size is a reason to
  // reject a stream that decodes.
  cases.push_back({"declared zero dictionary",
                   with_bytes(xz_hello, kLzmaDictionary, hex("00 00 00 00")), hello.size(), kOk, hello});
  // The field says 5 while the text has 30 bytes. All 30 are expected, so it is the output length
  // passed in, and not this field, that decides where the stream ends.
  cases.push_back({"wrong advisory length is ignored",
                   with_bytes(no_marker, kLzmaAdvisoryLength, hex("05 00 00 00 00 00 00 00")), hello.size(),
                   kOk, hello});
  cases.push_back({"data damaged", flipped(no_marker, kLzmaData + 3), hello.size(), kCorrupt, {}});
  // Keeps the 14 header bytes intact, so the failure has to come from the data. It begins with ff
  // here, where the streams in kXzStreams begin with 00.
  cases.push_back({"garbage after the header",
                   concat(Bytes(xz_hello.begin(), xz_hello.begin() + kLzmaData), hex("ff ff ff ff ff ff ff ff")),
                   64, kCorrupt, {}});
  cases.push_back({"bytes after the end marker are not read", concat(xz_hello, hex("de ad")), 64, kOk, hello});
  // More than the streaming form gathers to end the stream with.
  cases.push_back({"100 bytes after the end marker", concat(xz_hello, Bytes(100, 0x5a)), 64, kOk, hello});
  cases.push_back({"100 bytes after a stream without marker", concat(no_marker, Bytes(100, 0)), hello.size(), kOk,
                   hello});
  return cases;
}

std::vector<Truncated> lzma_truncations() {
  std::vector<Truncated> truncations;
  for (const XzStream& xz : kXzStreams) {
    // For the empty stream out_len is 0, yet each cut must still fail: having no room left to fill
    // does not excuse a missing end marker.
    truncations.push_back({xz.what, sector_of(xz.lzma_file), std::string_view(xz.plain).size()});
  }
  const Bytes big = sample(5000);
  truncations.push_back({"no end marker, 5000 bytes", lzma_without_end_marker(big), big.size()});
  return truncations;
}

// The raw decoder allocates the whole dictionary at init; a declared 4 GiB
// must not be asked for. Seen in a child process whose address space is
// too small for it (AddressSanitizer's shadow memory needs more, so skip).
constexpr rlim_t kChildAddressSpace = rlim_t{1} << 30;

// Runs in the child process only. Its exit code tells the outcome: 0 for the right bytes, 1 for a
// wrong status or wrong bytes, 2 when the limit could not be set. _Exit leaves without running the
// exit handlers and static destructors the child has from its parent.
[[noreturn]] void decode_in_small_address_space(const Bytes& sector, const Bytes& want) {
  // Lowers the hard limit as well as the soft one, and an ordinary process cannot raise that
  // again. In the test process itself it would bind all the tests that follow.
  const rlimit limit{kChildAddressSpace, kChildAddressSpace};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  Bytes out(want.size());
  size_t produced = 0;
  codec::LzmaDecoder decoder;
  const DecodeStatus status = decoder.decode(sector, out, produced);
  std::_Exit(status == kOk && out == want ? 0 : 1);
}

TEST(CodecLzmaDeathTest, DeclaredDictionaryIsCappedAtTheOutputLength) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  const Bytes hello = text("hello hello hello hello hello!");
  // The field now declares 4 GiB less one byte, four times the 1 GiB the child may map, for a text
  // of 30 bytes. Exit code 0 therefore needs a decoder that allocates by the output length and not
  // by the declared size.
  const Bytes sector = with_bytes(sector_of(kXzStreams[2].lzma_file), kLzmaDictionary, hex("ff ff ff ff"));
  EXPECT_EXIT(decode_in_small_address_space(sector, hello), testing::ExitedWithCode(0), "");
}

// ---- sparse ----

Decode sparse() {
  return [](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
    return codec::sparse_expand(in, out, produced);
  };
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// 0x80 in the length field is 128, and the token ff stands for 0x7f + 1 = 128 literal bytes. They
// count from 1 so that no zero is among them, and they must stay the same as in one_to_128, which
// is the expected output.
Bytes longest_literal_stream() {
  Bytes stream = hex("00 00 00 80 ff");
  for (int i = 0; i < 128; ++i) stream.push_back(static_cast<uint8_t>(i + 1));
  return stream;
}

Bytes one_to_128() {
  Bytes bytes;
  for (int i = 0; i < 128; ++i) bytes.push_back(static_cast<uint8_t>(i + 1));
  return bytes;
}

// A stream is a big-endian 32-bit length, then tokens. With the top bit set, a token brings (token
// & 0x7f) + 1 literal bytes; otherwise it stands for token + 3 zeros. So 81 41 42 00 81 43 44
// makes 2 + 3 + 2 = 7 bytes. A run that goes past the declared length is cut there, but a literal
// that does so is corrupt.
std::vector<Case> sparse_cases() {
  return {
      {"nothing declared, no tokens", hex("00 00 00 00"), 0, kOk, {}},
      {"shortest run", hex("00 00 00 03 00"), 3, kOk, zeros(3)},
      {"longest run", hex("00 00 00 82 7f"), 130, kOk, zeros(130)},
      {"shortest literal", hex("00 00 00 01 80 41"), 1, kOk, text("A")},
      {"longest literal", longest_literal_stream(), 128, kOk, one_to_128()},
      {"literal, run, literal", hex("00 00 00 07 81 41 42 00 81 43 44"), 7, kOk, hex("41 42 00 00 00 43 44")},
      {"run cut at the declared length", hex("00 00 00 02 7f"), 2, kOk, zeros(2)},
      {"literal then a cut run", hex("00 00 00 04 80 41 05"), 4, kOk, hex("41 00 00 00")},
      {"output larger than declared", hex("00 00 00 03 00"), 10, kOk, zeros(3)},
      {"declared one more than the output", hex("00 00 00 04 01"), 3, kCorrupt, {}},
      {"declared 4 GiB", hex("ff ff ff ff 7f"), 130, kCorrupt, {}},
      {"length field cut short", hex("00 00 00"), 3, kCorrupt, {}},
      {"little-endian length", hex("03 00 00 00 00"), 3, kCorrupt, {}},
      {"literal bytes missing", hex("00 00 00 03 82 41 42"), 3, kCorrupt, {}},
      {"literal past the declared length", hex("00 00 00 01 81 41 42"), 8, kCorrupt, {}},
      {"too little output", hex("00 00 00 09 00"), 9, kCorrupt, {}},
      {"no tokens for a declared length", hex("00 00 00 01"), 1, kCorrupt, {}},
      {"token left after the declared length", hex("00 00 00 03 00 00"), 8, kCorrupt, {}},
      {"token left after a cut run", hex("00 00 00 02 00 80 41"), 8, kCorrupt, {}},
      {"token after nothing declared", hex("00 00 00 00 00"), 8, kCorrupt, {}},
  };
}

TEST(CodecSparse, DecodesTheTable) { check_cases(sparse(), sparse_cases()); }

TEST(CodecSparse, FailsOnEveryTruncation) {
  // Some cuts fall exactly between two tokens, such as after 81 41 42 00, where what is left reads
  // as well formed. Only the declared length shows the loss: 5 bytes made of 7.
  check_every_prefix_fails(sparse(), hex("00 00 00 07 81 41 42 00 81 43 44"), 7, "literal, run, literal");
  const Bytes big = sample(5000);
  check_every_prefix_fails(sparse(), mpqtest::sparse_compress(big), big.size(), "5000 bytes");
}

struct CompressCase {
  const char* what;
  Bytes plain;
  Bytes want_stream;
};

Bytes run_of_zeros_then(size_t n, uint8_t last) {
  Bytes bytes = zeros(n);
  bytes.push_back(last);
  return bytes;
}

// Compares the exact stream and not just a round trip, since a wasteful choice of tokens would
// decode to the same bytes. A run needs at least 3 zeros, so 131 zeros are a run of 130 and one
// literal zero, while 133 are a run of 130 and a run of 3.
TEST(CodecSparse, CompressorMakesTheShortestTokens) {
  const CompressCase cases[] = {
      {"empty", {}, hex("00 00 00 00")},
      {"two zeros stay literal", zeros(2), hex("00 00 00 02 81 00 00")},
      {"three zeros are a run", zeros(3), hex("00 00 00 03 00")},
      {"130 zeros are one run", zeros(130), hex("00 00 00 82 7f")},
      {"131 zeros: a run and a literal zero", zeros(131), hex("00 00 00 83 7f 80 00")},
      {"133 zeros: two runs", zeros(133), hex("00 00 00 85 7f 00")},
      {"run then byte", run_of_zeros_then(4, 0x41), hex("00 00 00 05 01 80 41")},
      {"128 literals are one token", one_to_128(), longest_literal_stream()},
  };
  for (const CompressCase& c : cases) EXPECT_EQ(mpqtest::sparse_compress(c.plain), c.want_stream) << c.what;
  // 129 literals are one more than a token can hold. The expected stream is the full token of 128
  // followed by 80 42, with the low byte of the length field patched from 0x80 to 0x81.
  Bytes two_tokens = one_to_128();
  two_tokens.push_back(0x42);
  EXPECT_EQ(mpqtest::sparse_compress(two_tokens), concat(with_bytes(longest_literal_stream(), 3, {0x81}),
                                                           hex("80 42")));
}

TEST(CodecSparse, RoundTripsThroughTheCompressor) {
  // The lengths lie on both sides of the shortest and longest tokens, and 70000 is 0x11170, so its
  // length field needs more than two bytes.
  const Bytes inputs[] = {{}, zeros(1), zeros(2), zeros(5000), text("no zeros at all"),
                          sample(1), sample(200), sample(5000), sample(70000)};
  for (const Bytes& plain : inputs) {
    const Decoded got = run(sparse(), mpqtest::sparse_compress(plain), plain.size());
    EXPECT_EQ(got.status, kOk) << plain.size() << " bytes";
    EXPECT_EQ(got.out, plain) << plain.size() << " bytes";
  }
}

// ---- PKWARE, for the streaming suite (its own tests are in pkware_test.cpp) ----

Decode pkware() {
  return [](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
    return codec::pkware_explode(in, out, produced);
  };
}

// Both literal modes share the size cases, since literals are coded differently in each. The
// damaged streams are built from the binary form alone.
std::vector<Case> pkware_cases() {
  const Bytes hello = text("hello hello hello hello hello!");
  const Bytes big = sample(5000);
  std::vector<Case> cases;
  for (const bool coded : {false, true}) {
    const std::string mode = coded ? "coded literals" : "binary literals";
    add_size_cases(cases, mode + ", empty", mpqtest::pkware_implode({}, coded, 4), {});
    add_size_cases(cases, mode + ", text", mpqtest::pkware_implode(hello, coded, 4), hello);
    add_size_cases(cases, mode + ", 5000 bytes", mpqtest::pkware_implode(big, coded, 6), big);
  }
  const Bytes stream = mpqtest::pkware_implode(hello, false, 4);
  cases.push_back({"no input", {}, 64, kCorrupt, {}});
  // Byte 1 of the stream is the dictionary code. The format has 4, 5 and 6, so 7 is the first
  // value above the range.
  cases.push_back({"dictionary code 7", with_bytes(stream, 1, {7}), 64, kCorrupt, {}});
  // The end code is the last thing written and its bits reach into the last byte, so dropping that
  // byte leaves all the text but no valid end.
  cases.push_back({"no end code", without_last(stream), 64, kCorrupt, {}});
  cases.push_back({"bytes after the end code are not read", concat(stream, hex("ff ff")), 64, kOk, hello});
  return cases;
}

// ---- streaming forms, one suite for every decoder ----

// A streaming decoder behind one face, reset for each case with the length
// its output is to have.
struct AnyStream {
  // reset must be called before the first step of each case. step reports through its last two
  // arguments how much input it took and how much output it made, and the caller moves both spans
  // on by those amounts.
  std::function<void(uint64_t output_length)> reset;
  std::function<DecodeStatus(std::span<const uint8_t>, bool, std::span<uint8_t>, size_t&, size_t&)> step;
};

template <typename Stream>
AnyStream any_stream() {
  // Both lambdas hold the same stream, so what reset does is seen by the next step. The stream
  // lives as long as either of them does.
  const auto stream = std::make_shared<Stream>();
  return {[stream](uint64_t output_length) {
            // Chosen at compile time: a stream whose reset accepts the output length is given it,
            // and one whose reset takes no argument has the length dropped. Both kinds can then be
            // driven in the same way.
            if constexpr (requires { stream->reset(output_length); }) {
              stream->reset(output_length);
            } else {
              stream->reset();
            }
          },
          [stream](std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                   size_t& produced) { return stream->step(in, in_is_last, out, consumed, produced); }};
}

// The readers' own streaming face: one method of a chain.
AnyStream method_stream(uint8_t method) {
  const auto stream = std::make_shared<mpq::MethodStream>();
  return {[stream, method](uint64_t output_length) {
            // An ASSERT returns from the function it stands in, which is why this lambda returns
            // nothing. A failed start is recorded and ends only the lambda; the test goes on to
            // its steps.
            ASSERT_EQ(stream->start(method, output_length), mpq::Status::ok);
          },
          [stream](std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out, size_t& consumed,
                   size_t& produced) { return stream->step(in, in_is_last, out, consumed, produced); }};
}

// Pairs a streaming decoder with the whole-buffer decoder whose answers it must match. whole and
// stream are factories, so each test gets decoders that no other test has used.
struct StreamingDecoder {
  std::string name;
  std::function<Decode()> whole;  // the whole-buffer form the stream is held to
  std::function<AnyStream()> stream;
  std::function<std::vector<Case>()> cases;
  // The stream decodes to exactly the length given at reset (LZMA): the
  // length the whole form produced when it succeeds, else the case's.
  bool exact_length = false;
};

void PrintTo(const StreamingDecoder& decoder, std::ostream* os) { *os << decoder.name; }

// A case too large for one piece of any size but the largest, to show the
// state carries across many steps.
template <typename Compress>
std::function<std::vector<Case>()> with_large_case(std::vector<Case> (*cases)(), Compress compress) {
  // The cases are built when the returned function is called and not here, so the 300000 bytes are
  // only compressed for a test that runs.
  return [cases, compress] {
    std::vector<Case> all = cases();
    const Bytes big = sample(300000);
    all.push_back({"300000 bytes", compress(big), big.size(), kOk, big});
    return all;
  };
}

std::vector<StreamingDecoder> streaming_decoders() {
  const auto zlib_cases_large = with_large_case(zlib_cases, [](const Bytes& b) { return zlib_of(b, 6); });
  // Block size 1: several blocks.
  const auto bzip2_cases_large = with_large_case(bzip2_cases, [](const Bytes& b) { return bzip2_of(b, 1); });
  // The encoder's dictionary is 64 KiB, so 300000 bytes are more than four times its length and
  // decoding has to go on well past a full window.
  const auto lzma_cases_large = with_large_case(lzma_cases, [](const Bytes& b) { return lzma_without_end_marker(b); });
  const auto pkware_cases_large =
      with_large_case(pkware_cases, [](const Bytes& b) { return mpqtest::pkware_implode(b, true, 6); });
  const auto sparse_cases_large =
      with_large_case(sparse_cases, [](const Bytes& b) { return mpqtest::sparse_compress(b); });
  // zlib's whole-buffer form is libdeflate's.
  const auto libdeflate = [] {
    const auto decoder = std::make_shared<codec::LibdeflateDecoder>();
    return Decode([decoder](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
      return decoder->decode(in, out, produced);
    });
  };
  const auto bzip2 = [] {
    const auto decoder = std::make_shared<codec::Bzip2Decoder>();
    return Decode([decoder](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
      return decoder->decode(in, out, produced);
    });
  };
  using mpq::kMethodBzip2, mpq::kMethodLzma, mpq::kMethodPkware, mpq::kMethodSparse, mpq::kMethodZlib;
  // Each method stands here twice, once as the codec's own stream and once through
  // mpq::MethodStream, with the same reference and the same cases. When only the method_ row
  // fails, the fault lies in the layer above the codec. The trailing true on the LZMA rows sets
  // exact_length.
  return {
      {"zlib", libdeflate, any_stream<codec::ZlibStream>, zlib_cases_large},
      {"bzip2", bzip2, any_stream<codec::Bzip2Stream>, bzip2_cases_large},
      {"lzma", lzma, any_stream<codec::LzmaStream>, lzma_cases_large, true},
      {"pkware", pkware, any_stream<codec::PkwareStream>, pkware_cases_large},
      {"sparse", sparse, any_stream<codec::SparseStream>, sparse_cases_large},
      {"method_zlib", libdeflate, [] { return method_stream(kMethodZlib); }, zlib_cases_large},
      {"method_bzip2", bzip2, [] { return method_stream(kMethodBzip2); }, bzip2_cases_large},
      {"method_lzma", lzma, [] { return method_stream(kMethodLzma); }, lzma_cases_large, true},
      {"method_pkware", pkware, [] { return method_stream(kMethodPkware); }, pkware_cases_large},
      {"method_sparse", sparse, [] { return method_stream(kMethodSparse); }, sparse_cases_large},
  };
}

// The shared feedings, and the fixed piece sizes this table was first
// tried with (4095: just under a sector of 4 KiB).
std::vector<mpqtest::Feeding> codec_feedings() {
  using mpqtest::pieces_of;
  std::vector<mpqtest::Feeding> feedings(std::begin(mpqtest::kFeedings), std::end(mpqtest::kFeedings));
  // 1 and 4095 are paired both ways round, so the tiny piece stands once on each side.
  feedings.insert(feedings.end(), {{pieces_of(1), pieces_of(4095), false},
                                   {pieces_of(4095), pieces_of(1), false},
                                   {pieces_of(7), pieces_of(13), false},
                                   {pieces_of(4095), pieces_of(4095), false}});
  return feedings;
}

class StreamingCodec : public testing::TestWithParam<StreamingDecoder> {};

// The streaming form must give what the whole-buffer form gives: the same
// outcome, and on success the same bytes, however it is fed.
TEST_P(StreamingCodec, AgreesWithTheWholeBufferForm) {
  const Decode whole = GetParam().whole();
  // A single stream serves all cases and all feedings of a row, so the resets below also have to
  // clear what failed or half-fed runs left behind.
  AnyStream stream = GetParam().stream();
  for (const Case& c : GetParam().cases()) {
    const Decoded want = run(whole, c.input, c.out_len);
    // Checks the reference against the table too. Otherwise both forms could be wrong in the same
    // way and still agree.
    EXPECT_EQ(want.status, c.want) << c.what << ", whole buffer";
    // Takes the 30-byte LZMA text with an output of 37: the whole form stops at the end marker and
    // produces 30, and the stream is then reset for 30. When the whole form fails there is no true
    // length, so the case's own is used.
    const size_t out_len = GetParam().exact_length && want.status == kOk ? want.produced : c.out_len;
    for (const mpqtest::Feeding& feeding : codec_feedings()) {
      stream.reset(out_len);
      const Decoded got = mpqtest::decode_streaming(stream, c.input, out_len, feeding);
      EXPECT_EQ(got.status, want.status) << c.what << ", " << mpqtest::feeding_name(feeding);
      // After a failure only the status has to agree, because the two forms may notice the damage
      // after writing different amounts.
      if (want.status == kOk) {
        EXPECT_EQ(got.out, want.out) << c.what << ", " << mpqtest::feeding_name(feeding);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Decoders, StreamingCodec, testing::ValuesIn(streaming_decoders()),
                         [](const testing::TestParamInfo<StreamingDecoder>& info) { return info.param.name; });

// ---- the checks our own decoders name ----

// A stream fed a byte at a time with the last piece marked, into out_len
// bytes: its outcome and the check it names. A stream that only wants more
// output stops as `more`; the reader decides what that means.
template <typename Stream>
std::pair<DecodeStatus, base::Check> stream_bytewise(const Bytes& in, size_t out_len) {
  Stream stream;
  mpqtest::GuardedOutput out(out_len);
  size_t at = 0;
  size_t made = 0;
  for (;;) {
    // Is 1 while input remains and 0 once it is used up. The empty piece is still passed on,
    // marked as the last, so the stream can finish output it holds or report that its input ended
    // early.
    const size_t take = std::min<size_t>(1, in.size() - at);
    // Each piece is a vector of its own and is gone before the next step, so a stream has to copy
    // any input it wants to keep.
    const Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + take));
    size_t consumed = 0;
    size_t produced = 0;
    const DecodeStatus status =
        stream.step(piece, at + take == in.size(), out.span().subspan(made), consumed, produced);
    EXPECT_TRUE(out.guard_intact());
    // Moves on by what was taken and not by what was offered, so a byte the stream left is offered
    // again in the next step.
    at += consumed;
    made += produced;
    // Ends on a final status, or on a step that neither took nor made anything, since repeating it
    // would loop for ever. The 13-byte PKWARE text in 12 bytes ends that way: the output is full,
    // the stream answers more, and no check is named.
    if (status != DecodeStatus::more || (consumed == 0 && produced == 0)) return {status, stream.last_check()};
  }
}

struct CheckCase {
  const char* what;
  bool pkware;  // else sparse
  Bytes input;
  size_t out_len;
  base::Check whole;     // what the whole-buffer form names
  base::Check streamed;  // and the streaming form (none: it only wants more output)
};

// Each corrupt return names its own check, in both forms, so a failure says
// which check fired (and Check::none while nothing failed).
TEST(DecoderChecks, EachCorruptStreamNamesItsCheck) {
  using base::Check;
  const Bytes end_code = hex("00 04 82 24 25 8f 80 7f");  // "AIAIAIAIAIAIA", 13 bytes
  // The forms differ where the output is too short. The whole-buffer form calls that corrupt and
  // names a check, while the stream just waits for room and names none. In the valid sparse
  // stream, 00 makes 3 zeros, 80 07 one literal, and the last 00 a run cut from 3 to 1, which adds
  // up to the declared 5.
  const CheckCase cases[] = {
      {"PKWARE, whole", true, end_code, 13, Check::none, Check::none},
      {"PKWARE, one byte", true, hex("00"), 13, Check::pkware_header_cut, Check::pkware_header_cut},
      {"PKWARE, literal mode 2", true, hex("02 04 82 24 25 8f 80 7f"), 13, Check::pkware_header_invalid,
       Check::pkware_header_invalid},
      {"PKWARE, dictionary code 7", true, hex("00 07 82 24 25 8f 80 7f"), 13, Check::pkware_header_invalid,
       Check::pkware_header_invalid},
      {"PKWARE, header only", true, hex("00 04"), 13, Check::pkware_end_code_missing, Check::pkware_end_code_missing},
      {"PKWARE, tokens without the end code", true, hex("00 04 82 24 25 0f"), 13, Check::pkware_end_code_missing,
       Check::pkware_end_code_missing},
      {"PKWARE, a distance before the start", true, hex("00 04 82 7e 04 fc 03"), 16,
       Check::pkware_distance_past_start, Check::pkware_distance_past_start},
      {"PKWARE, a literal past the output", true, end_code, 12, Check::pkware_longer_than_output, Check::none},
      {"PKWARE, a match past the output", true, hex("00 06 82 02 fc 07 02 fe 01"), 518,
       Check::pkware_longer_than_output, Check::none},
      {"sparse, whole", false, hex("00 00 00 05 00 80 07 00"), 5, Check::none, Check::none},
      {"sparse, two length bytes", false, hex("00 00"), 8, Check::sparse_length_cut, Check::sparse_length_cut},
      {"sparse, a length past the output", false, hex("00 00 00 10 0d"), 8, Check::sparse_length_past_output,
       Check::none},
      {"sparse, literals past the length", false, hex("00 00 00 02 82 01 02 03"), 8, Check::sparse_run_past_length,
       Check::sparse_run_past_length},
      {"sparse, input ending between tokens", false, hex("00 00 00 04 81 01 02"), 8, Check::sparse_input_ends_early,
       Check::sparse_input_ends_early},
      {"sparse, input ending inside literals", false, hex("00 00 00 04 83 01 02"), 8, Check::sparse_input_ends_early,
       Check::sparse_input_ends_early},
      {"sparse, input after the length", false, hex("00 00 00 03 00 ff"), 8, Check::sparse_input_after_end,
       Check::sparse_input_after_end},
  };
  for (const CheckCase& c : cases) {
    // The starting value must be one that no row expects, so a decoder that leaves the argument
    // alone fails each row, the valid ones included.
    base::Check whole = Check::table_read_past_end;  // any value the decoder must overwrite
    size_t produced = 0;
    Bytes out(c.out_len);
    const DecodeStatus status = c.pkware ? codec::pkware_explode(c.input, out, produced, whole)
                                         : codec::sparse_expand(c.input, out, produced, whole);
    // The wanted status follows from the check: none means success, and a named check means
    // corrupt.
    EXPECT_EQ(status, c.whole == Check::none ? kOk : DecodeStatus::corrupt) << c.what;
    EXPECT_EQ(whole, c.whole) << c.what << ", whole buffer";
    const auto [streamed_status, streamed] = c.pkware ? stream_bytewise<codec::PkwareStream>(c.input, c.out_len)
                                                      : stream_bytewise<codec::SparseStream>(c.input, c.out_len);
    EXPECT_EQ(streamed, c.streamed) << c.what << ", streamed";
    // Ties the two results together in both directions: a corrupt stream must name a check, and a
    // stream that ended as ok or as more must not.
    EXPECT_EQ(streamed_status == DecodeStatus::corrupt, c.streamed != Check::none) << c.what << ", streamed";
  }
}

}  // namespace
