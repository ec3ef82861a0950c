// SPDX-License-Identifier: MIT
// One file's bytes as the archive holds them: stored sectors, or a sector
// table, its sectors (each compressed when that is shorter) and the checksum
// sector, or a single unit; encrypted as the file asks; and its block flags.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "mpq/common/crypto.h"
#include "writer/encrypt.h"
#include "writer/writer_internal.h"

namespace mpqtest::detail {
namespace {

// Turns one file into its stored bytes and a record of them: key, flags, offsets, checksums and
// stored size. check_file must run first, since it refuses option mixes the rest does not handle;
// file_piece then picks plain sectors, a single unit or a sector table. Data is compressed first,
// checksummed in that form and encrypted last. The key depends on the block's offset, so the
// offset must be settled before the piece is built.
constexpr uint8_t kKnownMethods = kMethodZlib | kMethodPkware | kMethodBzip2 | kMethodSparse;

uint64_t sector_size(uint16_t shift) {
  // Shifts beyond any file size just mean one sector.
  return shift >= 40 ? std::numeric_limits<uint64_t>::max() : uint64_t{512} << shift;
}

// An adjusted key implies encryption, even if the file does not ask for it separately.
bool is_encrypted(const WriterFile& file) { return file.encrypted || file.key_adjusted; }
bool has_sector_table(const WriterFile& file) {
  return (file.compression != 0 || file.imploded) && !file.single_unit;
}

// The stored form of one sector: compressed only when that is shorter,
// unless a test forces the form. Returns whether it stayed raw.
bool store_piece(ByteSpan in, const WriterFile& file, uint32_t index, Bytes& stored) {
  Bytes encoded = encoded_piece(in, file);
  // The method byte counts too: 4096 bytes packed to 4095 plus that byte make 4096, and the sector
  // stays raw. A tie must stay raw because readers take a full-length sector as uncompressed.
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

// Indexes start at 0, so with 3 sectors 2 is the last one accepted, and a count of 0 refuses every
// hook. Otherwise a wrong index would go unnoticed.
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
  // Each sector starts a new cipher walk, so a reader can decrypt one without those before it. One
  // to three bytes after the last whole word stay plain.
  for (uint64_t start = 0; start < all.size(); start += step, ++index)
    encrypt_block(all.subspan(start, std::min<uint64_t>(step, all.size() - start)), info.key + index);
  return piece;
}

Bytes single_unit_bytes(const WriterFile& file, WrittenFile& info) {
  check_sector_keys(file, 1);
  Bytes piece;
  const bool compressible = file.compression != 0 || file.imploded;
  // store_piece also fills the piece; a file without compression is recorded as raw and copied on
  // the next line.
  info.raw_sectors.push_back(compressible ? store_piece(file.data, file, 0, piece) : true);
  if (!compressible) piece = file.data;
  if (info.encrypted) encrypt_block(piece, info.key);
  return piece;
}

uint32_t sector_checksum(ByteSpan stored) {
  // zlib's Adler-32 started from 0 instead of its usual 1.
  const uint32_t sum = static_cast<uint32_t>(adler32(0L, stored.data(), static_cast<uInt>(stored.size())));
  // A sector of nothing but zero bytes sums to 0 and comes here; the bytes 01 02 give 0x00040003.
  return sum == 0 ? kMaxU32 : sum;  // 0 would read as "no checksum"
}

Bytes checksum_sector_bytes(const WriterFile& file, const std::vector<uint32_t>& sums) {
  Bytes raw;
  for (const uint32_t sum : sums) append_u32(raw, sum);
  // The sector table still gets the closing offset, so its last two offsets are equal.
  if (file.checksum_sector == ChecksumSector::empty) return {};
  if (file.checksum_sector == ChecksumSector::zlib) {
    if (std::optional<Bytes> packed = packed_if_shorter(raw, kMethodZlib)) return std::move(*packed);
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
    // The last sector takes what is left: 10000 bytes in sectors of 4096 give 4096, 4096 and 1808.
    const ByteSpan chunk = ByteSpan(file.data).subspan(start, std::min(step, size - start));
    info.raw_sectors.push_back(store_piece(chunk, file, i, sectors[i]));
  }
  Bytes checksums;
  if (file.sector_checksums) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto forced = file.checksum_values.find(i);
      // The sum covers the sector as stored, so this must come before the loop below encrypts the
      // sectors in place.
      info.checksums.push_back(forced != file.checksum_values.end() ? forced->second : sector_checksum(sectors[i]));
    }
    checksums = checksum_sector_bytes(file, info.checksums);
  }
  // One offset per sector, one for the end of the last, and one more for the end of the checksum
  // sector. Three sectors of 100, 200 and 50 bytes with 12 bytes of checksums need 5 entries: 20,
  // 120, 320, 370, 382. The first offset is the table's own size.
  const uint32_t entries = count + 1 + (file.sector_checksums ? 1 : 0);
  uint64_t at = uint64_t{entries} * 4;
  info.sector_table.push_back(checked_u32(at, "sector table"));
  for (const Bytes& sector : sectors) info.sector_table.push_back(checked_u32(at += sector.size(), "sector offset"));
  if (file.sector_checksums) info.sector_table.push_back(checked_u32(at += checksums.size(), "checksum sector"));

  Bytes table;
  for (const uint32_t offset : info.sector_table) append_u32(table, offset);
  // Key minus one keeps the table's key apart from sector 0's; a key of 0 wraps to 0xFFFFFFFF. The
  // offsets in info stay plain.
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
  // Set by what the file asks for, even when every sector stayed raw.
  if (file.compression != 0) flags |= kFlagCompressed;
  if (file.imploded) flags |= kFlagImploded;
  if (file.sector_checksums) flags |= kFlagSectorChecksums;
  return flags;
}

}  // namespace

void check_file(const WriterFile& file) {
  if (file.data.size() > kMaxU32) throw std::length_error("mpq_writer: file too large for a 32-bit block entry");
  if (file.compression != 0 && file.imploded)
    throw std::invalid_argument("mpq_writer: a file is compressed or imploded, not both");
  // LZMA is compared as a whole value, so it cannot be combined with other methods, while the
  // known bits can be mixed freely.
  if (file.compression != kMethodLzma && (file.compression & ~kKnownMethods) != 0)
    throw std::invalid_argument("mpq_writer: the writer has no compressor for that method bit");
  if (file.sector_checksums && !has_sector_table(file))
    throw std::invalid_argument("mpq_writer: sector checksums need a compressed or imploded file with a sector table");
}

// The key hashes the block's 32-bit offset, whatever the high part.
Piece file_piece(const WriterFile& file, uint64_t relative_offset, uint16_t shift) {
  Piece piece;
  WrittenFile& info = piece.info;
  info.encrypted = is_encrypted(file);
  info.flags = block_flags(file);
  // The size hashed is the unpacked one, so the key is ready before any sector is packed.
  info.key = mpq::file_key(file.name, low32(relative_offset), static_cast<uint32_t>(file.data.size()),
                           file.key_adjusted);
  // An empty file gets no bytes at all, not even a sector table, but keeps its flags.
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
  // Padding counts towards the stored size but is not added to the piece's bytes.
  info.stored_size = checked_u32(uint64_t{piece.bytes.size()} + file.padding_after, "stored size");
  return piece;
}

}  // namespace mpqtest::detail
