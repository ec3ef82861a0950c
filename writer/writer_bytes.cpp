// SPDX-License-Identifier: MIT
// The writer's shared bytes: pseudo-random content and junk, the rows the
// tables are made from, and the file helpers tests go through.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/byte_order.h"
#include "mpq/common/crypto.h"
#include "mpq/tables/name_hash64.h"
#include "writer/writer_internal.h"

namespace mpqtest {
namespace detail {

// The values fill the row by position. The first three are all 32-bit hashes of the same name, so
// a changed order here or in the struct would compile and put wrong hashes in the tables.
TableRow table_row(const std::string& name, uint16_t locale, std::optional<uint32_t> hash_slot,
                   std::optional<uint32_t> het_slot) {
  return {mpq::hash_name(name, mpq::HashKind::name_a), mpq::hash_name(name, mpq::HashKind::name_b),
          mpq::hash_name(name, mpq::HashKind::table_index), mpq::het_name_hash(name), locale, hash_slot,
          het_slot};
}

// Junk that can never be taken for a signature: no 'M' byte, so no "MPQ".
Bytes junk_bytes(size_t size, uint32_t seed) {
  Bytes bytes = pattern_bytes(size, seed);
  std::replace(bytes.begin(), bytes.end(), uint8_t{'M'}, uint8_t{'m'});
  return bytes;
}

void append(Bytes& out, ByteSpan piece) { out.insert(out.end(), piece.begin(), piece.end()); }

void append_u16(Bytes& out, uint16_t value) {
  uint8_t le[2];
  base::store_u16le(le, value);
  out.insert(out.end(), le, le + 2);
}

void append_u32(Bytes& out, uint32_t value) {
  uint8_t le[4];
  base::store_u32le(le, value);
  out.insert(out.end(), le, le + 4);
}

void append_u64(Bytes& out, uint64_t value) {
  uint8_t le[8];
  base::store_u64le(le, value);
  out.insert(out.end(), le, le + 8);
}

}  // namespace detail

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Nothing is checked yet: if the open failed, this write does nothing and the stream stays
  // failed.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so it has to come before the test, or a disk that
  // fills up at the end would go unnoticed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives empty bytes, not an error.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

Bytes pattern_bytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  detail::Xorshift rng(seed);
  uint32_t word = 0;
  for (size_t i = 0; i < size; ++i) {
    // One generator word serves four bytes, lowest first: 0x11223344 gives 44 33 22 11 on any
    // host. With the same seed, a shorter result is therefore the start of a longer one.
    if (i % 4 == 0) word = rng.next();
    bytes[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
  }
  return bytes;
}

Bytes text_like_bytes(size_t size, uint32_t seed) {
  Bytes bytes = pattern_bytes(size, seed);
  const char words[] = "unit peon grunt footman knight archer tower farm mine ";
  for (size_t i = 0; i < size; ++i) {
    // Zeros fill the middle of every three 700-byte stretches and win over the text test.
    // Elsewhere the first 50 of each 200 bytes counted from the start stay noise: byte 10 is
    // noise, 60 is text, 800 is zero. Steps of 7 through the 54 characters reach them all, as the
    // two share no factor.
    if ((i / 700) % 3 == 1) bytes[i] = 0;
    else if ((i / 50) % 4 != 0) bytes[i] = static_cast<uint8_t>(words[(i * 7 + seed) % (sizeof words - 1)]);
  }
  return bytes;
}

}  // namespace mpqtest
