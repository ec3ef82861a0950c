// SPDX-License-Identifier: MIT
// The method byte's one parser: every byte 0..255 is accepted with its chain
// in decoding order or refused with its reason, and the whole-sector and the
// streaming readers both follow it: they refuse the same bytes with the same
// status, start each accepted chain with its first stage, and decode every
// accepted chain's packed bytes exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mpq/common/methods.h"
#include "mpq/common/packed_stream.h"
#include "mpq/common/source.h"
#include "mpq/file/sector_decoder.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;

constexpr uint8_t B = mpq::kMethodBzip2;
constexpr uint8_t P = mpq::kMethodPkware;
constexpr uint8_t Z = mpq::kMethodZlib;
constexpr uint8_t S = mpq::kMethodSparse;
constexpr uint8_t L = mpq::kMethodLzma;

static_assert(mpq::parse_methods(0x3A).count == 4 && mpq::parse_methods(0x3A).methods[0] == B);
static_assert(mpq::parse_methods(0x12).count == 1 && mpq::parse_methods(0x12).methods[0] == L);

struct Accepted {
  uint8_t byte;
  std::vector<uint8_t> chain;  // decoding order
};

// Every byte the readers accept: each non-empty subset of the four chain
// methods, except bzip2 + zlib, whose value is LZMA's.
const std::vector<Accepted>& accepted() {
  static const std::vector<Accepted> table = {
      {0x02, {Z}},       {0x08, {P}},       {0x0A, {P, Z}},    {0x10, {B}},       {0x12, {L}},
      {0x18, {B, P}},    {0x1A, {B, P, Z}}, {0x20, {S}},       {0x22, {Z, S}},    {0x28, {P, S}},
      {0x2A, {P, Z, S}}, {0x30, {B, S}},    {0x32, {B, Z, S}}, {0x38, {B, P, S}}, {0x3A, {B, P, Z, S}},
  };
  return table;
}

const Accepted* find_accepted(int byte) {
  for (const Accepted& a : accepted()) {
    if (a.byte == byte) return &a;
  }
  return nullptr;
}


TEST(MethodByte, EveryByteHasItsChainOrItsRefusal) {
  for (int byte = 0; byte < 256; ++byte) {
    const mpq::MethodChain chain = mpq::parse_methods(static_cast<uint8_t>(byte));
    const std::vector<uint8_t> stages(chain.stages().begin(), chain.stages().end());
    if (const Accepted* a = find_accepted(byte)) {
      EXPECT_EQ(chain.refusal, mpq::MethodRefusal::none) << "byte " << byte;
      EXPECT_EQ(stages, a->chain) << "byte " << byte;
    } else if (byte == 0) {
      EXPECT_EQ(chain.refusal, mpq::MethodRefusal::no_method);
      EXPECT_EQ(chain.refusal_status(), mpq::Status::corrupt);
      EXPECT_TRUE(stages.empty());
    } else {
      EXPECT_EQ(chain.refusal, mpq::MethodRefusal::unknown_method) << "byte " << byte;
      EXPECT_EQ(chain.refusal_status(), mpq::Status::unsupported) << "byte " << byte;
      EXPECT_TRUE(stages.empty()) << "byte " << byte;
    }
  }
  const mpq::MethodChain imploded = mpq::imploded_chain();
  EXPECT_EQ(std::vector<uint8_t>(imploded.stages().begin(), imploded.stages().end()), std::vector<uint8_t>{P});
}

struct Verdict {
  mpq::Status status;
  mpq::Check check;
};

// What a first stage fails on, given less than its header: our own decoders
// name their check, the others fail as their method's stream.
mpq::Check cut_header_check(uint8_t method) {
  if (method == mpq::kMethodPkware) return mpq::Check::pkware_header_cut;
  if (method == mpq::kMethodSparse) return mpq::Check::sparse_length_cut;
  return mpq::stream_check(method);
}

Verdict whole_sector(const Bytes& in, size_t out_len) {
  mpq::SectorDecoder decoder;
  Bytes out(out_len);
  const mpq::Status status = decoder.decode(in, out);
  return {status, decoder.last_failure().check};
}

Verdict streamed(const Bytes& in, size_t out_len) {
  const mpq::MemorySource source(in);
  mpq::PackedStream stream;
  mpq::Status status = stream.open(source, 0, in.size(), std::nullopt, mpq::PackedForm::compressed, out_len);
  Bytes out(out_len);
  if (status == mpq::Status::ok) status = stream.read(out);
  return {status, stream.last_failure().check};
}

// A method byte with nothing or one zero byte after it: a refused byte fails
// with its refusal in both readers, an accepted one with its first stage's
// stream, so both parse the same chain in the same order.
TEST(MethodByte, BothReadersFollowTheParser) {
  for (int byte = 0; byte < 256; ++byte) {
    const mpq::MethodChain chain = mpq::parse_methods(static_cast<uint8_t>(byte));
    for (const Bytes& in : {Bytes{static_cast<uint8_t>(byte)}, Bytes{static_cast<uint8_t>(byte), 0}}) {
      const Verdict sector = whole_sector(in, 4);
      const Verdict unit = streamed(in, 4);
      const std::string what = "byte " + std::to_string(byte) + ", " + std::to_string(in.size() - 1) + " after it";
      switch (chain.refusal) {
        case mpq::MethodRefusal::none:
          EXPECT_EQ(sector.status, mpq::Status::corrupt) << what;
          EXPECT_EQ(unit.status, mpq::Status::corrupt) << what;
          EXPECT_EQ(sector.check, cut_header_check(chain.stages()[0])) << what;
          EXPECT_EQ(unit.check, cut_header_check(chain.stages()[0])) << what;
          break;
        case mpq::MethodRefusal::no_method:
          EXPECT_EQ(sector.status, mpq::Status::corrupt) << what;
          EXPECT_EQ(unit.status, mpq::Status::corrupt) << what;
          EXPECT_EQ(sector.check, mpq::Check::method_byte_0_on_sector) << what;
          EXPECT_EQ(unit.check, mpq::Check::method_byte_0_on_unit) << what;
          break;
        case mpq::MethodRefusal::unknown_method:
          EXPECT_EQ(sector.status, mpq::Status::unsupported) << what;
          EXPECT_EQ(unit.status, mpq::Status::unsupported) << what;
          EXPECT_EQ(sector.check, mpq::Check::unknown_method) << what;
          EXPECT_EQ(unit.check, mpq::Check::unknown_method) << what;
          break;
      }
    }
  }
}

// Our own decoders name the check that fired, and both readers pass it on,
// whether the stream is a chain's only stage, its first, or an imploded file.
TEST(MethodByte, BothReadersPassOnTheDecodersCheck) {
  const Bytes pkware_distance = {0x00, 0x04, 0x82, 0x7e, 0x04, 0xfc, 0x03};  // reaches before the start
  const Bytes sparse_literals = {0x00, 0x00, 0x00, 0x02, 0x82, 0x01, 0x02, 0x03};  // 3 literals of 2 bytes
  const auto with_byte = [](uint8_t byte, const Bytes& stream) {
    Bytes in(stream.size() + 1, byte);
    std::copy(stream.begin(), stream.end(), in.begin() + 1);
    return in;
  };
  const uint8_t both = mpq::kMethodPkware | mpq::kMethodSparse;
  const bool pkware_first = mpq::parse_methods(both).stages()[0] == mpq::kMethodPkware;
  struct Case {
    const char* what;
    Bytes in;
    mpq::Check check;
  };
  const Case cases[] = {
      {"PKWARE alone", with_byte(mpq::kMethodPkware, pkware_distance), mpq::Check::pkware_distance_past_start},
      {"sparse alone", with_byte(mpq::kMethodSparse, sparse_literals), mpq::Check::sparse_run_past_length},
      {"the first of PKWARE and sparse", with_byte(both, pkware_first ? pkware_distance : sparse_literals),
       pkware_first ? mpq::Check::pkware_distance_past_start : mpq::Check::sparse_run_past_length},
  };
  for (const Case& c : cases) {
    const Verdict sector = whole_sector(c.in, 16);
    const Verdict unit = streamed(c.in, 16);
    EXPECT_EQ(sector.status, mpq::Status::corrupt) << c.what;
    EXPECT_EQ(unit.status, mpq::Status::corrupt) << c.what;
    EXPECT_EQ(sector.check, c.check) << c.what << ", whole sector";
    EXPECT_EQ(unit.check, c.check) << c.what << ", streamed unit";
  }

  mpq::SectorDecoder decoder;
  Bytes out(16);
  EXPECT_EQ(decoder.explode(pkware_distance, out), mpq::Status::corrupt);
  EXPECT_EQ(decoder.last_failure().check, mpq::Check::pkware_distance_past_start) << "imploded sector";
  const mpq::MemorySource source(pkware_distance);
  mpq::PackedStream stream;
  ASSERT_EQ(stream.open(source, 0, pkware_distance.size(), std::nullopt, mpq::PackedForm::imploded, 16),
            mpq::Status::ok);
  EXPECT_EQ(stream.read(out), mpq::Status::corrupt);
  EXPECT_EQ(stream.last_failure().check, mpq::Check::pkware_distance_past_start) << "imploded unit";
}

// Text with runs of zeros, so sparse has zeros to drop and the others
// something to match.
Bytes sample(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = (i / 300) % 3 == 0 ? 0 : static_cast<uint8_t>("method chain "[i % 13]);
  return bytes;
}

TEST(MethodByte, EveryAcceptedChainDecodesInBothReaders) {
  const Bytes plain = sample(5000);
  for (const Accepted& a : accepted()) {
    const Bytes packed = mpqtest::pack_payload(plain, a.byte);
    ASSERT_EQ(packed[0], a.byte);
    mpq::SectorDecoder decoder;
    Bytes whole(plain.size());
    EXPECT_EQ(decoder.decode(packed, whole), mpq::Status::ok) << "byte " << int{a.byte};
    EXPECT_TRUE(whole == plain) << "byte " << int{a.byte};

    const mpq::MemorySource source(packed);
    mpq::PackedStream stream;
    ASSERT_EQ(stream.open(source, 0, packed.size(), std::nullopt, mpq::PackedForm::compressed, plain.size()),
              mpq::Status::ok);
    Bytes pieces;
    while (pieces.size() < plain.size()) {
      Bytes part(std::min<size_t>(999, plain.size() - pieces.size()));
      ASSERT_EQ(stream.read(part), mpq::Status::ok) << "byte " << int{a.byte} << " at " << pieces.size();
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(pieces == plain) << "byte " << int{a.byte};
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_UNDER_ASAN 1
#endif

// The sanitizer build is where the reader's invariants are checked: the
// stage caps and counts above are asserts, so it must keep assert() alive.
TEST(MethodByte, AssertsLiveInTheSanitizerBuild) {
#if defined(VANTOREL_UNDER_ASAN) && defined(NDEBUG)
  ADD_FAILURE() << "built with AddressSanitizer but NDEBUG set: assert() checks nothing";
#else
  SUCCEED();
#endif
}

}  // namespace
