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

#include "codec/decode_status.h"
#include "mpq/status.h"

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
//   zlib    the 2-byte header and 4-byte Adler-32. Inside a block a literal
//           code takes at most 15 bits a byte, a match at most 15 + 5 + 15
//           + 13 = 48 bits for at least 3 bytes: 16 bits, 2 bytes a byte.
//           A dynamic header takes at most 3 + 14 + 19 * 3 + 316 * 7 = 2286
//           bits (286 bytes) before its block's first byte. The assumption,
//           which every deflate encoder meets (zlib, libdeflate, 7-Zip): a
//           block costs no more than its stored form (5 bytes over what it
//           makes), and no block but the last is empty, nor shorter than
//           zlib's smallest symbol buffer (127 symbols). Then the blocks
//           before the current one took at most made * (1 + 5/127) and the
//           current one at most 286 + 2 * its bytes; inflate reads at most
//           8 bytes ahead:
//             2 + 2 made + 286 + 4 + 8             <= 2 made + 512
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
    case kMethodZlib: return 2 * made + 512;
    default: return UINT64_MAX;  // not a method that reads an intermediate
  }
}

Status from_codec(codec::DecodeStatus status);

// The check that failed when a method's stream (one kChainOrder bit, or
// kMethodLzma) did not decode to what it must, as a static text.
const char* stream_check(uint8_t method);

}  // namespace mpq
