// SPDX-License-Identifier: MIT
// The archive writer's pieces as they see one another: the byte helpers, the
// per-file rows the tables are made from, and each piece's entry point. Only
// writer/*.cpp include this; tests and tools use writer/mpq_writer.h.
// Impossible requests throw, as the public header says.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "writer/mpq_writer.h"

namespace mpqtest::detail {

using ByteSpan = std::span<const uint8_t>;

constexpr uint32_t kHeaderSizes[] = {0x20, 0x2C, 0x44, 0xD0};  // formats 1 to 4
constexpr uint32_t kUserDataHeaderSize = 16;
constexpr uint32_t kEntrySize = 16;  // one hash or block table entry
constexpr uint32_t kJunkSeed = 0x4A554E4B;
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// --------------------------------------------------------------- bytes

class Xorshift {
 public:
  explicit Xorshift(uint32_t seed) : state_(seed ^ 0x9E3779B9u) {
    if (state_ == 0) state_ = 0x9E3779B9u;  // xorshift never leaves 0
  }
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

// Little-endian fields and pieces added at the end of `out`.
void append(Bytes& out, ByteSpan piece);
void append_u16(Bytes& out, uint16_t value);
void append_u32(Bytes& out, uint32_t value);
void append_u64(Bytes& out, uint64_t value);

inline uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }
inline uint16_t bits32_to_47(uint64_t value) { return static_cast<uint16_t>(value >> 32); }

inline uint32_t checked_u32(uint64_t value, const char* what) {
  if (value > kMaxU32) throw std::length_error(std::string("mpq_writer: ") + what + " beyond 32 bits");
  return static_cast<uint32_t>(value);
}

// Junk that can never be taken for a signature: no 'M' byte, so no "MPQ".
Bytes junk_bytes(size_t size, uint32_t seed);

// --------------------------------------------------------------- rows

// What the hash and HET/BET tables need of one file, its name hashed once:
// a few words a file, however the file itself is made.
struct TableRow {
  uint32_t name_a = 0;
  uint32_t name_b = 0;
  uint32_t table_index = 0;  // the name's hash-table index hash
  uint64_t het_name_hash = 0;
  uint16_t locale = 0;
  std::optional<uint32_t> hash_slot;
  std::optional<uint32_t> het_slot;
};

TableRow table_row(const std::string& name, uint16_t locale, std::optional<uint32_t> hash_slot,
                   std::optional<uint32_t> het_slot);

struct BlockEntry {
  uint64_t offset = 0;  // archive-relative, all 48 bits
  uint32_t stored_size = 0;
  uint32_t file_size = 0;
  uint32_t flags = 0;
};

// --------------------------------------------------------------- header (header_writer.cpp)

struct HeaderFields {
  uint64_t archive_size = 0;
  uint64_t hash_table_offset = 0;
  uint64_t block_table_offset = 0;
  uint32_t hash_count = 0;
  uint32_t block_count = 0;
  uint64_t hi_block_table_offset = 0;
  uint64_t het_table_offset = 0;
  uint64_t bet_table_offset = 0;
  uint64_t stored_sizes[5] = {};  // hash, block, hi-block, HET, BET
};

Bytes header_bytes(const HeaderFields& fields, const WriterOptions& options);
Bytes user_data_block(uint32_t span);

// --------------------------------------------------------------- classic tables (classic_tables_writer.cpp)

// The encrypted hash table: deleted slots, then the files (forced slots
// first), then junk in every empty slot when asked. `slots` gets each file's.
Bytes hash_table_bytes(const std::vector<TableRow>& files, const WriterOptions& options,
                       std::vector<uint32_t>& slots);
Bytes block_table_bytes(const std::vector<BlockEntry>& blocks);
Bytes hi_block_table_bytes(const std::vector<BlockEntry>& blocks);
bool needs_hi_block(const std::vector<BlockEntry>& blocks);

// --------------------------------------------------------------- HET and BET (het_bet_writer.cpp)

// Each table in its envelope, packed and encrypted as the options say.
Bytes het_table(const std::vector<TableRow>& files, const WriterOptions& options, std::vector<uint32_t>& slots,
                bool& compressed);
Bytes bet_table(const std::vector<TableRow>& files, const std::vector<BlockEntry>& blocks,
                const WriterOptions& options, bool& compressed);

// --------------------------------------------------------------- packed-table envelope (packed_table_writer.cpp)

// Envelope, then the payload (packed when asked and shorter), encrypted.
Bytes packed_table(uint32_t signature, const Bytes& payload, uint32_t key, const WriterOptions& options,
                   bool& compressed);

// --------------------------------------------------------------- compression (compress.cpp)

// What a sector (or single unit) would be if stored compressed: the method
// byte and the method chain's streams, or one PKWARE stream when imploded.
Bytes encoded_piece(ByteSpan in, const WriterFile& file);

// `payload` packed with `methods` (as pack_payload does) when that is
// shorter, which is how a reader tells a packed unit from a plain one.
std::optional<Bytes> packed_if_shorter(ByteSpan payload, uint8_t methods);

// --------------------------------------------------------------- file data (file_data_writer.cpp)

// A file's bytes as they lie in the archive, and what the tests may want to know.
struct Piece {
  Bytes bytes;
  WrittenFile info;
};

void check_file(const WriterFile& file);
Piece file_piece(const WriterFile& file, uint64_t relative_offset, uint16_t shift);

}  // namespace mpqtest::detail
