// SPDX-License-Identifier: MIT
// The archive writer. Builds a whole image in memory in the
// order prefix, [user-data block], header, file data, HET, BET, hash table,
// block table, hi-block table. Impossible requests (a slot taken twice, a
// full table, sizes beyond what the format can hold) throw, since they are
// mistakes in a test, not archive damage.
#include "writer/mpq_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>

#include "base/byte_order.h"
#include "mpq/crypto.h"
#include "mpq/name_hash64.h"
#include "writer/encrypt.h"
#include "writer/pkware_implode.h"
#include "writer/sparse_compress.h"

namespace mpqtest {
namespace {

using ByteSpan = std::span<const uint8_t>;

constexpr uint32_t kArchiveSignature = 0x1A51504D;   // "MPQ\x1A"
constexpr uint32_t kUserDataSignature = 0x1B51504D;  // "MPQ\x1B"
constexpr uint32_t kHetSignature = 0x1A544548;       // "HET\x1A"
constexpr uint32_t kBetSignature = 0x1A544542;       // "BET\x1A"
constexpr uint32_t kHeaderSizes[] = {0x20, 0x2C, 0x44, 0xD0};
constexpr uint32_t kUserDataHeaderSize = 16;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kHetHeaderSize = 8 * 4;
constexpr uint32_t kBetHeaderSize = 19 * 4;
constexpr uint32_t kBetUnknown = 0x10;  // the value most archives in the wild carry
constexpr uint32_t kEmptyBlockIndex = 0xFFFFFFFF;
constexpr uint32_t kDeletedBlockIndex = 0xFFFFFFFE;
constexpr uint32_t kJunkSeed = 0x4A554E4B;
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kOffsetLimit48 = uint64_t{1} << 48;  // hi16 + low32
constexpr uint8_t kKnownMethods = kMethodZlib | kMethodPkware | kMethodBzip2 | kMethodSparse;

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

struct HashEntry {
  uint32_t name_a = kMaxU32;
  uint32_t name_b = kMaxU32;
  uint16_t locale = 0xFFFF;
  uint16_t platform = 0xFFFF;
  uint32_t block_index = kEmptyBlockIndex;  // all 0xFF bytes: empty
};

struct BlockEntry {
  uint64_t offset = 0;  // archive-relative, all 48 bits
  uint32_t stored_size = 0;
  uint32_t file_size = 0;
  uint32_t flags = 0;
};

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

void append(Bytes& image, ByteSpan piece) { image.insert(image.end(), piece.begin(), piece.end()); }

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

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }
uint16_t bits32_to_47(uint64_t value) { return static_cast<uint16_t>(value >> 32); }

uint64_t sector_size(uint16_t shift) {
  // Shifts beyond any file size just mean one sector.
  return shift >= 40 ? std::numeric_limits<uint64_t>::max() : uint64_t{512} << shift;
}

uint32_t checked_u32(uint64_t value, const char* what) {
  if (value > kMaxU32) throw std::length_error(std::string("mpq_writer: ") + what + " beyond 32 bits");
  return static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------- requests

bool is_encrypted(const WriterFile& file) { return file.encrypted || file.key_adjusted; }
bool has_sector_table(const WriterFile& file) {
  return (file.compression != 0 || file.imploded) && !file.single_unit;
}

void check_file(const WriterFile& file) {
  if (file.data.size() > kMaxU32) throw std::length_error("mpq_writer: file too large for a 32-bit block entry");
  if (file.compression != 0 && file.imploded)
    throw std::invalid_argument("mpq_writer: a file is compressed or imploded, not both");
  if (file.compression != kMethodLzma && (file.compression & ~kKnownMethods) != 0)
    throw std::invalid_argument("mpq_writer: the writer has no compressor for that method bit");
  if (file.sector_checksums && !has_sector_table(file))
    throw std::invalid_argument("mpq_writer: sector checksums need a compressed or imploded file with a sector table");
}

void check_options(const WriterOptions& options, size_t file_count) {
  if (options.format_version > 3) throw std::invalid_argument("mpq_writer: format version 0 to 3 only");
  if (options.het_bet_tables && options.format_version < 2)
    throw std::invalid_argument("mpq_writer: HET/BET tables need format 3 or 4");
  if (!options.classic_tables && !options.het_bet_tables)
    throw std::invalid_argument("mpq_writer: an archive needs classic or HET/BET tables");
  if ((options.compress_het_bet || options.het_bet_methods != 0) && options.format_version < 3)
    throw std::invalid_argument("mpq_writer: compressed HET/BET need format 4's stored sizes");
  if (options.het_hash_bits < 8 || options.het_hash_bits > 64)
    throw std::invalid_argument("mpq_writer: HET name hash bits 8 to 64");
  if (options.user_data_block && options.user_data_span < kUserDataHeaderSize)
    throw std::invalid_argument("mpq_writer: user-data span shorter than its header");
  if (file_count > kMaxU32) throw std::length_error("mpq_writer: too many files");
}

// Archive-relative offsets the format can express: 32 bits in format 1,
// 48 bits (low 32 + hi16) later.
void check_offset(uint64_t relative, const WriterOptions& options) {
  const uint64_t limit = options.format_version == 0 ? uint64_t{kMaxU32} + 1 : kOffsetLimit48;
  if (relative >= limit) throw std::length_error("mpq_writer: offset beyond what the format version holds");
}

// ---------------------------------------------------------------- compressors

Bytes zlib_compress(ByteSpan in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("mpq_writer: zlib failed");
  out.resize(size);
  return out;
}

Bytes bzip2_compress(ByteSpan in) {
  if (in.size() > (size_t{1} << 30)) throw std::length_error("mpq_writer: too large for one bzip2 call");
  unsigned size = static_cast<unsigned>(in.size() + in.size() / 100 + 600);  // the library's stated bound
  Bytes out(size);
  auto* source = const_cast<char*>(reinterpret_cast<const char*>(in.data()));  // the API is not const-correct
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                               static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("mpq_writer: bzip2 failed");
  out.resize(size);
  return out;
}

void run_lzma(lzma_stream& stream, ByteSpan in, Bytes& out) {
  const size_t start = out.size();
  out.resize(start + in.size() + in.size() / 2 + 1024);
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data() + start;
  stream.avail_out = out.size() - start;
  for (;;) {
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw std::runtime_error("mpq_writer: liblzma failed");
    if (stream.avail_out == 0) {
      const size_t used = out.size();
      out.resize(used * 2);
      stream.next_out = out.data() + used;
      stream.avail_out = out.size() - used;
    }
  }
  out.resize(start + stream.total_out);
}

// The 13-byte classic .lzma header, then the data. With the end marker it is
// liblzma's own .lzma output (size field all ones); without, the true size
// goes in the header, as the archives in the wild have it.
Bytes lzma_compress(ByteSpan in, bool end_marker) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("mpq_writer: liblzma preset");
  // A dictionary no larger than the input keeps the encoder's memory small.
  const uint32_t capped = static_cast<uint32_t>(std::min<size_t>(in.size(), size_t{1} << 24));
  options.dict_size = std::max<uint32_t>(std::bit_ceil(capped), LZMA_DICT_SIZE_MIN);
  lzma_stream stream = LZMA_STREAM_INIT;
  Bytes out;
  lzma_ret ret;
  if (end_marker) {
    ret = lzma_alone_encoder(&stream, &options);
  } else {
    options.ext_flags = 0;
    options.ext_size_low = static_cast<uint32_t>(in.size());
    options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    ret = lzma_raw_encoder(&stream, filters);
    out.push_back(static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc));
    append_u32(out, options.dict_size);
    append_u64(out, in.size());
  }
  if (ret != LZMA_OK) throw std::runtime_error("mpq_writer: liblzma encoder");
  try {
    run_lzma(stream, in, out);
  } catch (...) {
    lzma_end(&stream);
    throw;
  }
  lzma_end(&stream);
  return out;
}

// The mask's methods applied in the reverse of their decoding order.
Bytes compress_layers(ByteSpan in, const WriterFile& file) {
  if (file.compression == kMethodLzma) {
    Bytes out{0x00};  // filter byte: plain LZMA
    append(out, lzma_compress(in, file.lzma_end_marker));
    return out;
  }
  Bytes data(in.begin(), in.end());
  if (file.compression & kMethodSparse) data = sparse_compress(data);
  if (file.compression & kMethodZlib) data = zlib_compress(data);
  if (file.compression & kMethodPkware)
    data = pkware_implode(data, file.pkware_coded_literals, file.pkware_dictionary_code);
  if (file.compression & kMethodBzip2) data = bzip2_compress(data);
  return data;
}

// What a sector (or single unit) would be if stored compressed.
Bytes encoded_piece(ByteSpan in, const WriterFile& file) {
  if (file.imploded) return pkware_implode(in, file.pkware_coded_literals, file.pkware_dictionary_code);
  Bytes out{file.method_byte.value_or(file.compression)};
  append(out, compress_layers(in, file));
  return out;
}

}  // namespace

Bytes pack_payload(std::span<const uint8_t> payload, uint8_t methods) {
  WriterFile file;
  file.compression = methods;
  return encoded_piece(payload, file);
}

namespace {

// The stored form of one sector: compressed only when that is shorter,
// unless a test forces the form. Returns whether it stayed raw.
bool store_piece(ByteSpan in, const WriterFile& file, uint32_t index, Bytes& stored) {
  Bytes encoded = encoded_piece(in, file);
  bool raw = encoded.size() >= in.size();
  if (const auto forced = file.sector_forms.find(index); forced != file.sector_forms.end())
    raw = forced->second == SectorForm::raw;
  if (raw) {
    stored.assign(in.begin(), in.end());
  } else {
    stored = std::move(encoded);
  }
  return raw;
}

// ---------------------------------------------------------------- file data

// A file's bytes as they lie in the archive, and what the tests may want to know.
struct Piece {
  Bytes bytes;
  WrittenFile info;
};

void check_sector_keys(const WriterFile& file, uint32_t count) {
  const auto beyond = [count](const auto& entry) { return entry.first >= count; };
  if (std::any_of(file.sector_forms.begin(), file.sector_forms.end(), beyond) ||
      std::any_of(file.checksum_values.begin(), file.checksum_values.end(), beyond))
    throw std::invalid_argument("mpq_writer: a sector hook names a sector the file does not have");
}

// Stored files: sectors follow one another, each encrypted with key + index.
Bytes stored_sectors(const WriterFile& file, const WrittenFile& info, uint16_t shift) {
  Bytes piece = file.data;
  if (!info.encrypted) return piece;
  const std::span<uint8_t> all(piece);
  const uint64_t step = sector_size(shift);
  uint32_t index = 0;
  for (uint64_t start = 0; start < all.size(); start += step, ++index)
    encrypt_block(all.subspan(start, std::min<uint64_t>(step, all.size() - start)), info.key + index);
  return piece;
}

Bytes single_unit_bytes(const WriterFile& file, WrittenFile& info) {
  check_sector_keys(file, 1);
  Bytes piece;
  const bool compressible = file.compression != 0 || file.imploded;
  info.raw_sectors.push_back(compressible ? store_piece(file.data, file, 0, piece) : true);
  if (!compressible) piece = file.data;
  if (info.encrypted) encrypt_block(piece, info.key);
  return piece;
}

uint32_t sector_checksum(ByteSpan stored) {
  // zlib's Adler-32 started from 0 instead of its usual 1.
  const uint32_t sum = static_cast<uint32_t>(adler32(0L, stored.data(), static_cast<uInt>(stored.size())));
  return sum == 0 ? kMaxU32 : sum;  // 0 would read as "no checksum"
}

Bytes checksum_sector_bytes(const WriterFile& file, const std::vector<uint32_t>& sums) {
  Bytes raw;
  for (const uint32_t sum : sums) append_u32(raw, sum);
  if (file.checksum_sector == ChecksumSector::empty) return {};
  if (file.checksum_sector == ChecksumSector::zlib) {
    Bytes packed{kMethodZlib};
    append(packed, zlib_compress(raw));
    if (packed.size() < raw.size()) return packed;
  }
  return raw;
}

// Compressed or imploded files: sector table, sectors, checksum sector.
Bytes sector_table_bytes(const WriterFile& file, WrittenFile& info, uint16_t shift) {
  const uint64_t step = sector_size(shift);
  const uint64_t size = file.data.size();
  const uint32_t count = static_cast<uint32_t>((size + step - 1) / step);  // size fits 32 bits
  check_sector_keys(file, count);
  std::vector<Bytes> sectors(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = uint64_t{i} * step;
    const ByteSpan chunk = ByteSpan(file.data).subspan(start, std::min(step, size - start));
    info.raw_sectors.push_back(store_piece(chunk, file, i, sectors[i]));
  }
  Bytes checksums;
  if (file.sector_checksums) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto forced = file.checksum_values.find(i);
      info.checksums.push_back(forced != file.checksum_values.end() ? forced->second : sector_checksum(sectors[i]));
    }
    checksums = checksum_sector_bytes(file, info.checksums);
  }
  const uint32_t entries = count + 1 + (file.sector_checksums ? 1 : 0);
  uint64_t at = uint64_t{entries} * 4;
  info.sector_table.push_back(checked_u32(at, "sector table"));
  for (const Bytes& sector : sectors) info.sector_table.push_back(checked_u32(at += sector.size(), "sector offset"));
  if (file.sector_checksums) info.sector_table.push_back(checked_u32(at += checksums.size(), "checksum sector"));

  Bytes table;
  for (const uint32_t offset : info.sector_table) append_u32(table, offset);
  if (info.encrypted) encrypt_block(table, info.key - 1);
  for (uint32_t i = 0; i < count; ++i) {
    if (info.encrypted) encrypt_block(sectors[i], info.key + i);
    append(table, sectors[i]);
  }
  append(table, checksums);  // never encrypted
  return table;
}

uint32_t block_flags(const WriterFile& file) {
  uint32_t flags = kFlagExists | file.extra_flags;
  if (is_encrypted(file)) flags |= kFlagEncrypted;
  if (file.key_adjusted) flags |= kFlagKeyAdjusted;
  if (file.single_unit) flags |= kFlagSingleUnit;
  if (file.compression != 0) flags |= kFlagCompressed;
  if (file.imploded) flags |= kFlagImploded;
  if (file.sector_checksums) flags |= kFlagSectorChecksums;
  return flags;
}

// The key hashes the block's 32-bit offset, whatever the high part.
Piece file_piece(const WriterFile& file, uint64_t relative_offset, uint16_t shift) {
  Piece piece;
  WrittenFile& info = piece.info;
  info.encrypted = is_encrypted(file);
  info.flags = block_flags(file);
  info.key = mpq::file_key(file.name, low32(relative_offset), static_cast<uint32_t>(file.data.size()),
                           file.key_adjusted);
  if (file.data.empty()) {
    check_sector_keys(file, 0);
  } else if (file.single_unit) {
    piece.bytes = single_unit_bytes(file, info);
  } else if (has_sector_table(file)) {
    piece.bytes = sector_table_bytes(file, info, shift);
  } else {
    check_sector_keys(file, 0);
    piece.bytes = stored_sectors(file, info, shift);
  }
  info.stored_size = checked_u32(uint64_t{piece.bytes.size()} + file.padding_after, "stored size");
  return piece;
}

// ---------------------------------------------------------------- hash table

uint32_t home_slot(uint32_t hash, uint32_t count) {
  return std::has_single_bit(count) ? (hash & (count - 1)) : hash % count;
}

uint32_t first_free_slot(const std::vector<HashEntry>& table, uint32_t start) {
  const size_t count = table.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t slot = (start + step) % count;
    if (table[slot].block_index == kEmptyBlockIndex) return static_cast<uint32_t>(slot);
  }
  throw std::invalid_argument("mpq_writer: hash table too small for the files");
}

bool matches_a_file(const std::vector<TableRow>& files, uint32_t name_a, uint32_t name_b) {
  return std::any_of(files.begin(), files.end(), [&](const TableRow& file) {
    return file.name_a == name_a && file.name_b == name_b;
  });
}

// Checks that belong to no file, so junk never stands in for a real name.
HashEntry junk_entry(const std::vector<TableRow>& files, Xorshift& rng, uint32_t block_index) {
  HashEntry entry;
  do {
    entry.name_a = rng.next();
    entry.name_b = rng.next();
  } while (matches_a_file(files, entry.name_a, entry.name_b));
  entry.locale = 0;
  entry.platform = 0;
  entry.block_index = block_index;
  return entry;
}

HashEntry file_entry(const TableRow& file, uint32_t block_index) {
  HashEntry entry;
  entry.name_a = file.name_a;
  entry.name_b = file.name_b;
  entry.locale = file.locale;
  entry.platform = 0;
  entry.block_index = block_index;
  return entry;
}

void place_deleted(std::vector<HashEntry>& table, const std::vector<TableRow>& files,
                   const WriterOptions& options, Xorshift& rng) {
  for (const uint32_t slot : options.deleted_slots) {
    if (slot >= table.size()) throw std::invalid_argument("mpq_writer: deleted slot outside the hash table");
    table[slot] = junk_entry(files, rng, kDeletedBlockIndex);
  }
}

// Forced slots go first so that probing for the other files walks around them.
void place_files(std::vector<HashEntry>& table, const std::vector<TableRow>& files,
                 std::vector<uint32_t>& slots) {
  slots.assign(files.size(), 0);
  if (table.empty() && !files.empty()) throw std::invalid_argument("mpq_writer: files but no hash table");
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].hash_slot) continue;
    const uint32_t slot = *files[i].hash_slot;
    if (slot >= table.size() || table[slot].block_index != kEmptyBlockIndex)
      throw std::invalid_argument("mpq_writer: forced hash slot outside the table or taken");
    table[slot] = file_entry(files[i], static_cast<uint32_t>(i));
    slots[i] = slot;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].hash_slot) continue;
    const uint32_t slot = first_free_slot(table, home_slot(files[i].table_index, static_cast<uint32_t>(table.size())));
    table[slot] = file_entry(files[i], static_cast<uint32_t>(i));
    slots[i] = slot;
  }
}

void fill_empty(std::vector<HashEntry>& table, const std::vector<TableRow>& files, Xorshift& rng) {
  for (HashEntry& entry : table) {
    if (entry.block_index != kEmptyBlockIndex) continue;
    const uint32_t block = files.empty() ? 0 : rng.next() % static_cast<uint32_t>(files.size());
    entry = junk_entry(files, rng, block);
  }
}

Bytes hash_table_bytes(const std::vector<HashEntry>& table) {
  Bytes out;
  out.reserve(table.size() * kEntrySize);
  for (const HashEntry& entry : table) {
    append_u32(out, entry.name_a);
    append_u32(out, entry.name_b);
    append_u16(out, entry.locale);
    append_u16(out, entry.platform);
    append_u32(out, entry.block_index);
  }
  encrypt_block(out, mpq::kHashTableKey);  // one walk over the whole table
  return out;
}

Bytes block_table_bytes(const std::vector<BlockEntry>& blocks) {
  Bytes out;
  out.reserve(blocks.size() * kEntrySize);
  for (const BlockEntry& block : blocks) {
    append_u32(out, low32(block.offset));
    append_u32(out, block.stored_size);
    append_u32(out, block.file_size);
    append_u32(out, block.flags);
  }
  encrypt_block(out, mpq::kBlockTableKey);
  return out;
}

Bytes hi_block_table_bytes(const std::vector<BlockEntry>& blocks) {
  Bytes out;
  for (const BlockEntry& block : blocks) append_u16(out, bits32_to_47(block.offset));
  return out;  // not encrypted
}

bool needs_hi_block(const std::vector<BlockEntry>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const BlockEntry& b) { return b.offset > kMaxU32; });
}

// ---------------------------------------------------------------- HET and BET

// Least significant bit first, byte after byte; a byte's share at a time,
// as tables of millions of records are written this way.
void put_bits(Bytes& bytes, uint64_t position, uint32_t width, uint64_t value) {
  if (width != 0 && (position + width + 7) / 8 > bytes.size())
    throw std::out_of_range("mpq_writer: bits outside the table");
  while (width > 0) {
    const uint32_t shift = static_cast<uint32_t>(position % 8);
    const uint32_t take = std::min(width, 8 - shift);
    const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    uint8_t& byte = bytes[position / 8];
    byte = static_cast<uint8_t>((byte & ~mask) | ((value << shift) & mask));
    value = take < 64 ? value >> take : 0;
    position += take;
    width -= take;
  }
}

size_t bytes_for_bits(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

// h = (hash & (2^N - 1)) | 2^(N-1): never 0 in its top byte, which marks empty slots.
uint64_t het_hash(uint64_t name_hash, uint32_t bits) {
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  return (name_hash & mask) | (uint64_t{1} << (bits - 1));
}

uint32_t het_slot_count(const WriterOptions& options, size_t files) {
  if (options.het_slot_count != 0) return options.het_slot_count;
  return static_cast<uint32_t>(std::max<uint64_t>(uint64_t{files} * 4 / 3, uint64_t{files} + 1));
}

std::vector<uint32_t> place_het(const std::vector<TableRow>& files, const std::vector<uint64_t>& hashes,
                                uint32_t slot_count, std::vector<uint8_t>& slot_bytes, uint32_t bits,
                                const std::vector<HetJunkSlot>& junk) {
  std::vector<uint32_t> slots(files.size(), 0);
  const auto take = [&](size_t file, uint32_t slot) {
    slot_bytes[slot] = static_cast<uint8_t>(hashes[file] >> (bits - 8));
    slots[file] = slot;
  };
  for (const HetJunkSlot& j : junk) {
    if (j.slot >= slot_count || slot_bytes[j.slot] != 0 || j.byte == 0)
      throw std::invalid_argument("mpq_writer: junk HET slot outside the table, taken twice or empty");
    slot_bytes[j.slot] = j.byte;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].het_slot) continue;
    if (*files[i].het_slot >= slot_count || slot_bytes[*files[i].het_slot] != 0)
      throw std::invalid_argument("mpq_writer: forced HET slot outside the table or taken");
    take(i, *files[i].het_slot);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].het_slot) continue;
    const uint64_t start = hashes[i] % slot_count;
    uint32_t step = 0;
    while (step < slot_count && slot_bytes[(start + step) % slot_count] != 0) ++step;
    if (step == slot_count) throw std::invalid_argument("mpq_writer: HET table too small for the files");
    take(i, static_cast<uint32_t>((start + step) % slot_count));
  }
  return slots;
}

// Eight u32 header fields, slot bytes, bit-packed BET indexes (unused bits
// and empty slots all ones, as the games write them).
Bytes het_payload(const std::vector<TableRow>& files, const WriterOptions& options,
                  std::vector<uint32_t>& slots) {
  const uint32_t bits = options.het_hash_bits;
  const uint32_t slot_count = het_slot_count(options, files.size());
  if (slot_count < files.size()) throw std::invalid_argument("mpq_writer: fewer HET slots than files");
  std::vector<uint64_t> hashes;
  for (const TableRow& file : files) hashes.push_back(het_hash(file.het_name_hash, bits));
  std::vector<uint8_t> slot_bytes(slot_count, 0);
  slots = place_het(files, hashes, slot_count, slot_bytes, bits, options.het_junk_slots);

  const uint32_t index_bits = static_cast<uint32_t>(std::bit_width(files.size()));  // all ones is never an index
  const size_t index_bytes = bytes_for_bits(uint64_t{slot_count} * index_bits);
  Bytes indexes(index_bytes, 0xFF);
  for (size_t i = 0; i < files.size(); ++i) put_bits(indexes, uint64_t{slots[i]} * index_bits, index_bits, i);
  for (const HetJunkSlot& j : options.het_junk_slots) {
    if (index_bits < 32 && j.index >> index_bits != 0)
      throw std::invalid_argument("mpq_writer: junk HET slot's index wider than the index bits");
    put_bits(indexes, uint64_t{j.slot} * index_bits, index_bits, j.index);
  }

  Bytes out;
  const uint64_t table_size = uint64_t{kHetHeaderSize} + slot_count + index_bytes;
  for (const uint64_t field : {table_size, uint64_t{files.size()}, uint64_t{slot_count}, uint64_t{bits},
                               uint64_t{index_bits}, uint64_t{0}, uint64_t{index_bits}, uint64_t{index_bytes}})
    append_u32(out, checked_u32(field, "HET field"));
  append(out, slot_bytes);
  append(out, indexes);
  return out;
}

struct BetLayout {
  std::vector<uint32_t> flags;         // distinct block flags, first appearance first
  std::vector<uint32_t> flag_indexes;  // per block
  uint32_t widths[5] = {};             // offset, file size, stored size, flag index, unknown
  uint32_t positions[5] = {};
  uint32_t record_bits = 0;
};

BetLayout bet_layout(const std::vector<BlockEntry>& blocks) {
  BetLayout layout;
  uint64_t widest[3] = {};
  for (const BlockEntry& block : blocks) {
    widest[0] = std::max(widest[0], block.offset);
    widest[1] = std::max<uint64_t>(widest[1], block.file_size);
    widest[2] = std::max<uint64_t>(widest[2], block.stored_size);
    auto found = std::find(layout.flags.begin(), layout.flags.end(), block.flags);
    if (found == layout.flags.end()) found = layout.flags.insert(found, block.flags);
    layout.flag_indexes.push_back(static_cast<uint32_t>(found - layout.flags.begin()));
  }
  for (int f = 0; f < 3; ++f) layout.widths[f] = static_cast<uint32_t>(std::bit_width(widest[f]));
  // The games' archives: no bits for a single flag value, else bit_width(count).
  const size_t flag_count = layout.flags.size();
  layout.widths[3] = flag_count > 1 ? static_cast<uint32_t>(std::bit_width(flag_count)) : 0;
  for (int f = 0; f < 5; ++f) {
    layout.positions[f] = layout.record_bits;
    layout.record_bits += layout.widths[f];
  }
  return layout;
}

// Nineteen u32 header fields, the flag array, bit-packed records, then the
// packed low parts of the name hashes.
Bytes bet_payload(const std::vector<TableRow>& files, const std::vector<BlockEntry>& blocks,
                  const WriterOptions& options) {
  const BetLayout layout = bet_layout(blocks);
  const uint32_t hash_bits = options.het_hash_bits - 8;
  const uint64_t hash_mask = (uint64_t{1} << hash_bits) - 1;  // hash_bits <= 56
  const uint32_t stride = options.bet_name_part_stride != 0 ? options.bet_name_part_stride : hash_bits;
  if (stride < hash_bits || stride > 64)
    throw std::invalid_argument("mpq_writer: BET name part stride narrower than a part or wider than 64 bits");
  const size_t record_bytes = bytes_for_bits(uint64_t{blocks.size()} * layout.record_bits);
  const size_t hash_bytes = bytes_for_bits(uint64_t{blocks.size()} * stride);
  Bytes records(record_bytes, 0);
  Bytes name_parts(hash_bytes, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t values[5] = {blocks[i].offset, blocks[i].file_size, blocks[i].stored_size,
                                layout.flag_indexes[i], 0};
    for (int f = 0; f < 5; ++f)
      put_bits(records, uint64_t{i} * layout.record_bits + layout.positions[f], layout.widths[f], values[f]);
    const uint64_t name_part = het_hash(files[i].het_name_hash, options.het_hash_bits) & hash_mask;
    // The bits between parts are all ones, so a reader that ignores the stride reads junk.
    if (stride > hash_bits) put_bits(name_parts, uint64_t{i} * stride + hash_bits, stride - hash_bits, ~uint64_t{0});
    put_bits(name_parts, uint64_t{i} * stride, hash_bits, name_part);
  }
  const uint64_t table_size =
      uint64_t{kBetHeaderSize} + 4 * uint64_t{layout.flags.size()} + record_bytes + hash_bytes;
  Bytes out;
  for (const uint64_t field :
       {table_size, uint64_t{blocks.size()}, uint64_t{kBetUnknown}, uint64_t{layout.record_bits}})
    append_u32(out, checked_u32(field, "BET field"));
  for (const uint32_t position : layout.positions) append_u32(out, position);
  for (const uint32_t width : layout.widths) append_u32(out, width);
  for (const uint64_t field : {uint64_t{stride}, uint64_t{0}, uint64_t{hash_bits}, uint64_t{hash_bytes},
                               uint64_t{layout.flags.size()}})
    append_u32(out, checked_u32(field, "BET field"));
  for (const uint32_t flags : layout.flags) append_u32(out, flags);
  append(out, records);
  append(out, name_parts);
  return out;
}

// Envelope, then the payload (packed with `methods` when given, else with
// zlib when asked; either only when shorter, since a reader knows a packed
// table by its stored size), encrypted over whole words.
Bytes het_bet_table(uint32_t signature, const Bytes& payload, uint32_t key, bool compress, uint8_t methods,
                    bool& compressed) {
  Bytes stored = payload;
  compressed = false;
  if (methods != 0) {
    Bytes packed = pack_payload(payload, methods);
    if (packed.size() < payload.size()) {
      stored = std::move(packed);
      compressed = true;
    }
  } else if (compress) {
    Bytes packed{kMethodZlib};
    append(packed, zlib_compress(payload));
    if (packed.size() < payload.size()) {
      stored = std::move(packed);
      compressed = true;
    }
  }
  encrypt_block(stored, key);
  Bytes out;
  append_u32(out, signature);
  append_u32(out, 1);  // version
  append_u32(out, checked_u32(payload.size(), "HET/BET size"));
  append(out, stored);
  return out;
}

// ---------------------------------------------------------------- header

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

// The fields each format version adds, in order; the format 4 MD5s are left
// 0 (nothing checks them) and so is the raw chunk size (no chunk MD5s).
Bytes header_bytes(const HeaderFields& fields, const WriterOptions& options) {
  const uint16_t version = options.format_version;
  Bytes out;
  append_u32(out, kArchiveSignature);
  append_u32(out, kHeaderSizes[version]);
  append_u32(out, low32(std::min<uint64_t>(fields.archive_size, kMaxU32)));
  append_u16(out, version);
  append_u16(out, options.sector_shift);
  append_u32(out, low32(fields.hash_table_offset));
  append_u32(out, low32(fields.block_table_offset));
  append_u32(out, fields.hash_count);
  append_u32(out, fields.block_count);
  if (version >= 1) {
    append_u64(out, fields.hi_block_table_offset);
    append_u16(out, bits32_to_47(fields.hash_table_offset));
    append_u16(out, bits32_to_47(fields.block_table_offset));
  }
  if (version >= 2) {
    append_u64(out, fields.archive_size);
    append_u64(out, fields.bet_table_offset);
    append_u64(out, fields.het_table_offset);
  }
  if (version >= 3) {
    for (const uint64_t size : fields.stored_sizes) append_u64(out, size);
    out.resize(kHeaderSizes[3], 0);
  }
  return out;
}

Bytes user_data_block(uint32_t span) {
  Bytes out;
  append_u32(out, kUserDataSignature);
  append_u32(out, span - kUserDataHeaderSize);  // room for user data
  append_u32(out, span);                        // archive header, relative to this block
  append_u32(out, kUserDataHeaderSize);
  append(out, junk_bytes(span - kUserDataHeaderSize, kJunkSeed + 1));
  return out;
}

// ---------------------------------------------------------------- assembly

// Everything up to the header, then a hole that is never materialised, then
// the rest. Offsets are file offsets, hole included.
struct Image {
  Bytes head;
  uint64_t hole = 0;
  Bytes tail;
  uint64_t end() const { return head.size() + hole + tail.size(); }
};

class Builder {
 public:
  Builder(const WriterOptions& options, uint64_t hole) : options_(options) { image_.hole = hole; }

  Image build(const std::vector<WriterFile>& files, WrittenLayout& where) {
    begin(where);
    write_files(files, where);
    return finish(where);
  }

  Image build(const PlainFiles& files, WrittenLayout& where) {
    begin(where);
    write_plain_files(files);
    return finish(where);
  }

 private:
  void begin(WrittenLayout& where) {
    image_.head = junk_bytes(options_.prefix_bytes, kJunkSeed);
    if (options_.user_data_block) append(image_.head, user_data_block(options_.user_data_span));
    header_at_ = where.header_offset = image_.head.size();
    image_.head.resize(image_.head.size() + kHeaderSizes[options_.format_version]);  // filled in last
  }

  Image finish(WrittenLayout& where) {
    write_het_bet(where);
    write_classic(where);
    fields_.archive_size = relative(image_.end());
    where.archive_size = fields_.archive_size;
    const Bytes header = header_bytes(fields_, options_);
    std::copy(header.begin(), header.end(), image_.head.begin() + static_cast<std::ptrdiff_t>(where.header_offset));
    return std::move(image_);
  }

  uint64_t relative(uint64_t file_offset) const { return file_offset - header_at_; }

  // Appends a table or file piece, returning its file offset.
  uint64_t put(ByteSpan bytes) {
    const uint64_t at = image_.end();
    check_offset(relative(at), options_);
    append(image_.tail, bytes);
    return at;
  }

  void write_files(const std::vector<WriterFile>& files, WrittenLayout& where) {
    rows_.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const WriterFile& file = files[i];
      const uint64_t at = image_.end();
      check_offset(relative(at), options_);
      Piece piece = file_piece(file, relative(at), options_.sector_shift);
      piece.info.data_offset = put(piece.bytes);
      append(image_.tail, junk_bytes(file.padding_after, kJunkSeed + 2 + static_cast<uint32_t>(i)));
      blocks_.push_back({relative(at), piece.info.stored_size, static_cast<uint32_t>(file.data.size()),
                         piece.info.flags});
      where.data_offsets.push_back(at);
      where.block_indexes.push_back(static_cast<uint32_t>(i));
      where.files.push_back(std::move(piece.info));
      rows_.push_back(table_row(file.name, file.locale, file.hash_slot, file.het_slot));
    }
  }

  // Each file's bytes as they are, one file made at a time: what a stored,
  // unencrypted WriterFile with the same name and data becomes.
  void write_plain_files(const PlainFiles& files) {
    rows_.reserve(files.count);
    blocks_.reserve(files.count);
    for (uint32_t i = 0; i < files.count; ++i) {
      const Bytes data = files.data(i);
      if (data.size() > kMaxU32) throw std::length_error("mpq_writer: file too large for a 32-bit block entry");
      const uint64_t at = image_.end();
      put(data);
      const uint32_t size = static_cast<uint32_t>(data.size());
      blocks_.push_back({relative(at), size, size, kFlagExists});
      const uint16_t locale = files.locale ? files.locale(i) : uint16_t{0};
      const std::optional<uint32_t> hash_slot = files.hash_slot ? files.hash_slot(i) : std::nullopt;
      rows_.push_back(table_row(files.name(i), locale, hash_slot, std::nullopt));
    }
  }

  void write_het_bet(WrittenLayout& where) {
    if (!options_.het_bet_tables) return;
    const Bytes het = het_bet_table(kHetSignature, het_payload(rows_, options_, where.het_slots),
                                    mpq::kHashTableKey, options_.compress_het_bet, options_.het_bet_methods,
                                    where.het_compressed);
    where.het_table_offset = put(het);
    where.het_stored_size = het.size();
    const Bytes bet = het_bet_table(kBetSignature, bet_payload(rows_, blocks_, options_), mpq::kBlockTableKey,
                                    options_.compress_het_bet, options_.het_bet_methods, where.bet_compressed);
    where.bet_table_offset = put(bet);
    where.bet_stored_size = bet.size();
    fields_.het_table_offset = relative(where.het_table_offset);
    fields_.bet_table_offset = relative(where.bet_table_offset);
    fields_.stored_sizes[3] = het.size();
    fields_.stored_sizes[4] = bet.size();
  }

  void write_classic(WrittenLayout& where) {
    if (!options_.classic_tables) return;
    std::vector<HashEntry> table(options_.hash_table_entries);
    Xorshift rng(kJunkSeed);
    place_deleted(table, rows_, options_, rng);
    place_files(table, rows_, where.hash_slots);
    if (options_.fill_empty_slots) fill_empty(table, rows_, rng);

    const Bytes hash_bytes = hash_table_bytes(table);
    where.hash_table_offset = put(hash_bytes);
    const Bytes block_bytes = block_table_bytes(blocks_);
    where.block_table_offset = put(block_bytes);
    fields_.hash_table_offset = relative(where.hash_table_offset);
    fields_.block_table_offset = relative(where.block_table_offset);
    fields_.hash_count = options_.hash_table_entries | options_.hash_count_junk;
    fields_.block_count = static_cast<uint32_t>(blocks_.size());
    fields_.stored_sizes[0] = hash_bytes.size();
    fields_.stored_sizes[1] = block_bytes.size();
    check_offset(relative(image_.end()) - 1, options_);  // the tables' ends too
    if (options_.format_version == 0 || !(options_.hi_block_table || needs_hi_block(blocks_))) return;
    const Bytes hi_bytes = hi_block_table_bytes(blocks_);
    where.hi_block_table_offset = put(hi_bytes);
    fields_.hi_block_table_offset = relative(where.hi_block_table_offset);
    fields_.stored_sizes[2] = hi_bytes.size();
  }

  const WriterOptions& options_;
  Image image_;
  uint64_t header_at_ = 0;
  std::vector<TableRow> rows_;  // per file, in input order
  std::vector<BlockEntry> blocks_;
  HeaderFields fields_;
};

Image build_image(const std::vector<WriterFile>& files, const WriterOptions& options, uint64_t hole,
                  WrittenLayout* layout) {
  check_options(options, files.size());
  for (const WriterFile& file : files) check_file(file);
  WrittenLayout where;
  Image image = Builder(options, hole).build(files, where);
  if (layout) *layout = std::move(where);
  return image;
}

uint8_t* place_in(Bytes& image, uint64_t offset, size_t width) {
  if (offset > image.size() || image.size() - offset < width)
    throw std::out_of_range("mpq_writer: write outside the image");
  return image.data() + offset;
}

}  // namespace

Bytes write_archive(const std::vector<WriterFile>& files, const WriterOptions& options, WrittenLayout* layout) {
  Image image = build_image(files, options, 0, layout);
  append(image.head, image.tail);
  return std::move(image.head);
}

Bytes write_plain_files_archive(const PlainFiles& files, const WriterOptions& options) {
  check_options(options, files.count);
  if (!files.name || !files.data) throw std::invalid_argument("mpq_writer: plain files need a name and data for each");
  WrittenLayout where;
  Image image = Builder(options, 0).build(files, where);
  append(image.head, image.tail);
  return std::move(image.head);
}

void write_archive_with_hole(const std::string& path, const std::vector<WriterFile>& files,
                             const WriterOptions& options, uint64_t hole_bytes, WrittenLayout* layout) {
  const Image image = build_image(files, options, hole_bytes, layout);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.head.data()), static_cast<std::streamsize>(image.head.size()));
  out.seekp(static_cast<std::streamoff>(image.head.size() + image.hole));  // past the end: a hole
  out.write(reinterpret_cast<const char*>(image.tail.data()), static_cast<std::streamsize>(image.tail.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  std::filesystem::resize_file(path, image.end());  // a hole at the very end too
}

void set_sector_table_entry(Bytes& image, WrittenLayout& layout, size_t file, uint32_t entry, uint32_t value) {
  WrittenFile& info = layout.files.at(file);
  if (entry >= info.sector_table.size()) throw std::out_of_range("mpq_writer: no such sector table entry");
  const size_t size = info.sector_table.size() * 4;
  const std::span<uint8_t> table(place_in(image, info.data_offset, size), size);
  if (info.encrypted) mpq::decrypt_block(table, info.key - 1);
  base::store_u32le(&table[size_t{entry} * 4], value);
  if (info.encrypted) encrypt_block(table, info.key - 1);
  info.sector_table[entry] = value;
}

void truncate_to(Bytes& image, uint64_t size) {
  if (size < image.size()) image.resize(static_cast<size_t>(size));
}

void put_u32(Bytes& image, uint64_t offset, uint32_t value) { base::store_u32le(place_in(image, offset, 4), value); }

void put_u16(Bytes& image, uint64_t offset, uint16_t value) { base::store_u16le(place_in(image, offset, 2), value); }

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

Bytes pattern_bytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  Xorshift rng(seed);
  uint32_t word = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i % 4 == 0) word = rng.next();
    bytes[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
  }
  return bytes;
}

}  // namespace mpqtest
