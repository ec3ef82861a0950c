// SPDX-License-Identifier: MIT
// The method byte of a compressed sector or unit and the chain it names:
// the method bits, the order a reader undoes them in, the bounds on the
// intermediate streams between them, and the mapping of codec results to
// the reader's statuses. parse_methods() is the one parser of the byte, so
// the whole-sector and the streaming readers accept exactly the same ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "base/check.h"
#include "codec/decode_status.h"
#include "mpq/common/status.h"

namespace mpq {

// The methods this reader decodes. The byte's other bits (Huffman 0x01,
// ADPCM 0x40 and 0x80, 0x04) are refused as unknown_method.
constexpr uint8_t kMethodZlib = 0x02;
constexpr uint8_t kMethodPkware = 0x08;
constexpr uint8_t kMethodBzip2 = 0x10;
constexpr uint8_t kMethodSparse = 0x20;
constexpr uint8_t kMethodLzma = 0x12;  // a value of its own, not bzip2 + zlib

// The decoding order; each method's output feeds the next.
constexpr uint8_t kChainOrder[] = {kMethodBzip2, kMethodPkware, kMethodZlib, kMethodSparse};
constexpr uint8_t kSupportedInChain = kMethodBzip2 | kMethodPkware | kMethodZlib | kMethodSparse;
constexpr size_t kLongestChain = std::size(kChainOrder);

enum class MethodRefusal {
  none,
  no_method,       // the byte is 0: a compressed stream must name a method
  unknown_method,  // a bit outside kSupportedInChain (Huffman, ADPCM, 0x04)
};

// The stages of a chain in decoding order, or why the byte is refused. LZMA
// is a chain of one; its value shares bits with bzip2 and zlib, so it cannot
// be combined with other methods (0x12 | x is read as a chain of those bits).
struct MethodChain {
  std::array<uint8_t, kLongestChain> methods{};
  size_t count = 0;
  MethodRefusal refusal = MethodRefusal::none;

  std::span<const uint8_t> stages() const { return {methods.data(), count}; }
  // corrupt for no method, unsupported for one this reader lacks.
  Status refusal_status() const {
    return refusal == MethodRefusal::unknown_method ? Status::unsupported : Status::corrupt;
  }
};

constexpr MethodChain parse_methods(uint8_t method_byte) {
  MethodChain chain;
  if (method_byte == kMethodLzma) {
    chain.methods[chain.count++] = kMethodLzma;
  } else if (method_byte == 0) {
    chain.refusal = MethodRefusal::no_method;
  } else if ((method_byte & ~kSupportedInChain) != 0) {
    chain.refusal = MethodRefusal::unknown_method;
  } else {
    for (const uint8_t method : kChainOrder) {
      if ((method_byte & method) != 0) chain.methods[chain.count++] = method;
    }
  }
  return chain;
}

// An imploded file's stream: one PKWARE DCL stream, with no method byte.
constexpr MethodChain imploded_chain() {
  MethodChain chain;
  chain.methods[chain.count++] = kMethodPkware;
  return chain;
}

// The longest intermediate stream of a chain whose result is `output` bytes.
// An intermediate is the packed form of the inner methods, so it is bounded
// by their encoders' worst expansion of n bytes:
//   sparse  4 + n + ceil(n / 128)                  <= n + n/128 + 5
//           (the length, a token per 128 literals)
//   zlib    zlib's deflateBound, n + n/4096 + n/16384 + n/2^25 + 13
//                                                  <= n + n/2048 + 13
//   PKWARE  2 + ceil((14 n + 16) / 8)              <= 7n/4 + 5
//           (header; a flag bit and a literal code of at most 13 bits per
//           byte; the 16-bit end code)
// Nested, the worst is PKWARE over zlib over sparse:
//   7/4 * (1 + 1/128) * (1 + 1/2048) * n + 7/4 * (5 * (1 + 1/2048) + 13) + 5
//   < 1.765 n + 37  <  2 n + 64.
// That is what a sector's streams come to when each is written in one go, as
// an archive's writer packs a sector. Streams written with flushes can be
// longer (a zlib flush after every byte, up to 14 bytes a byte, see below):
// past the cap both readers refuse them alike, within it both read them.
constexpr uint64_t intermediate_cap(uint64_t output) { return 2 * output + 64; }

// How much of an intermediate stream the method reading it may have taken
// in by the time it has made `made` bytes: the packed form never runs ahead
// of its output by more than the method's worst expansion plus a constant,
// so a stream that eats its input while making nothing (endless empty
// deflate blocks) fails within a few hundred bytes, not at the cap. The
// streaming reader checks it after every step of every stage but the first
// (whose input is the stored bytes, bounded by the archive). Input counts
// bytes taken into the decoder, so each bound adds the decoder's read-ahead.
//   sparse  the 4-byte length; a literal token per at most 128 literals, a
//           zero token makes 3 to 130 bytes from 1; one token may be taken
//           before its literals have room:
//             4 + made + ceil(made / 128) + 1      <= made + made/64 + 8
//   PKWARE  the 2 header bytes; a literal is a flag bit and at most 13 bits
//           of code (14 bits a byte), a match a flag bit, a length code
//           (<= 7) and extra bits (<= 8), a distance code (<= 8) and low
//           bits (<= 6): 30 bits for at least 2 bytes, 15 a byte; the end
//           code 16 bits; the decoder holds up to 8 bytes ahead:
//             2 + (15 made + 16) / 8 + 8           <= 2 made + 16
//   zlib    every stream zlib's deflate() writes, with any flushes between
//           any bytes. deflate() emits a block when its buffer fills or a
//           flush asks; with no input between two calls it refuses a flush
//           no stronger than the last (Z_BUF_ERROR, "avoid duplicate
//           consecutive flushes"), so between two input bytes come at most
//           Z_BLOCK, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH and Z_FULL_FLUSH once
//           each, in that order. The worst is one byte a block:
//             the block (zlib takes the least of stored, fixed and dynamic;
//             fixed: 3 header bits, a literal of at most 9, the 7-bit end) 19
//             Z_PARTIAL_FLUSH: an empty fixed block                          10
//             Z_SYNC_FLUSH: an empty stored block, 3 bits, up to 7 to the
//             byte, LEN and NLEN                                            42
//             Z_FULL_FLUSH: the same, already at a byte                      40
//           111 bits, under 14 bytes a byte; a block of k bytes costs no more
//           than k fixed literals (3 + 9k + 7 bits) or k + 5 stored bytes, so
//           less a byte. The block being decoded may have taken a dynamic
//           header, at most 3 + 14 + 19 * 3 + 316 * 7 = 2286 bits (286
//           bytes), and at most 16 bits a byte since (a literal code of 15
//           bits, or a match of 15 + 5 + 15 + 13 = 48 bits for 3 or more
//           bytes). Add the 2-byte header, the flushes zlib allows before the
//           first byte (10 + 42 + 40 bits, 12 bytes), a final empty block
//           with its padding to the byte (2 bytes), the 4-byte Adler-32, and
//           inflate's read-ahead of at most 8 bytes:
//             14 made + 286 + 2 + 12 + 6 + 8       <= 14 made + 512
//           A stream of empty blocks that makes nothing fails within 512
//           bytes; one that makes a byte now and then, within 14 bytes a byte.
//           (A whole sector takes the same streams: only intermediate_cap
//           bounds it, and every stream within the cap and the allowance
//           reads the same both ways.)
//   bzip2   always first in the chain: it never reads an intermediate (its
//           blocks, up to 900 kB, are taken whole before their first byte).
//   LZMA    never in a chain.
// A sector decoded whole (SectorDecoder, at most FileReader's
// kLargestWholeSector) makes each stage complete before the next, so only
// intermediate_cap bounds it: its work follows the sector's length.
constexpr uint64_t intermediate_allowance(uint8_t method, uint64_t made) {
  switch (method) {
    case kMethodSparse: return made + made / 64 + 8;
    case kMethodPkware: return 2 * made + 16;
    case kMethodZlib: return 14 * made + 512;
    default: return UINT64_MAX;  // not a method that reads an intermediate
  }
}

Status from_codec(codec::DecodeStatus status);

// The check that failed when a method's stream (one kChainOrder bit, or
// kMethodLzma) did not decode to what it must.
base::Check stream_check(uint8_t method);

}  // namespace mpq
