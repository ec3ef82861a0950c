// SPDX-License-Identifier: MIT
#include "mpq/tables/header.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>

#include "base/checked.h"
#include "mpq/common/field_reader.h"
#include "mpq/common/format.h"

namespace mpq {
namespace {

constexpr uint32_t kHeaderSignature = 0x1A51504D;    // "MPQ\x1A"
constexpr uint32_t kUserDataSignature = 0x1B51504D;  // "MPQ\x1B"
constexpr uint64_t kProbeStep = 512;
constexpr size_t kFormat1HeaderSize = 0x20;
constexpr size_t kFormat2HeaderSize = 0x2C;
constexpr size_t kFormat3HeaderSize = 0x44;
constexpr size_t kFormat4HeaderSize = 0xD0;
constexpr size_t kLargestHeaderRead = 0xD0;
constexpr size_t kUserDataHeaderSize = 16;
constexpr size_t kScanChunk = 64 * 1024;  // a multiple of kProbeStep

uint32_t entries_inside(uint64_t offset, uint32_t declared, uint64_t length) {
  if (offset >= length) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(declared, (length - offset) / kTableEntrySize));
}

// A 64-bit table position with junk in its high bits: when the table lies
// outside the file as given but inside with the low 32 bits alone, those
// serve (the format-1 field, for the hash and block tables).
template <typename Inside>
bool sensible_position(uint64_t wide, Inside&& inside, uint64_t& position) {
  const uint64_t narrow = wide & 0xFFFFFFFF;
  if (inside(wide)) {
    position = wide;
  } else if (inside(narrow)) {
    position = narrow;
  } else {
    return false;
  }
  return true;
}

// Format 2 adds bits 32..47 of the table offsets and a hi-block table. One
// game writes junk there; each table takes its wide position only where
// that lies inside the file. When none does, the archive reads as format 1.
void apply_format2_fields(FieldReader& r, ArchiveHeader& h) {
  const uint64_t hi_block_offset = r.u64();
  const uint16_t hash_offset_high = r.u16();
  const uint16_t block_offset_high = r.u16();
  if (!r.ok()) return;
  const uint64_t length = h.length;
  const auto table_inside = [length](uint32_t entries) {
    return [length, entries](uint64_t offset) { return entries == 0 || entries_inside(offset, entries, length) > 0; };
  };
  const uint64_t wide_hash = h.hash_table_offset | static_cast<uint64_t>(hash_offset_high) << 32;
  const uint64_t wide_block = h.block_table_offset | static_cast<uint64_t>(block_offset_high) << 32;
  sensible_position(wide_hash, table_inside(h.hash_table_entries), h.hash_table_offset);
  sensible_position(wide_block, table_inside(h.block_table_entries), h.block_table_offset);
  const uint64_t hi_block_bytes = uint64_t{kHiBlockEntrySize} * h.block_entries_present();
  const auto hi_block_inside = [&](uint64_t offset) {
    return offset != 0 && base::fits_within(offset, hi_block_bytes, length);
  };
  if (hi_block_offset != 0 && !sensible_position(hi_block_offset, hi_block_inside, h.hi_block_table_offset)) {
    h.hi_block_table_offset = 0;
  }
  const bool any_as_given = h.hash_table_offset == wide_hash || h.block_table_offset == wide_block ||
                            (hi_block_offset != 0 && h.hi_block_table_offset == hi_block_offset);
  if (any_as_given) h.format = 2;
}

// Format 3 adds the HET and BET tables, format 4 their stored sizes. Each
// position is taken like the format 2 ones; the pair is dropped unless both
// tables can be inside the file.
void apply_format3_fields(FieldReader& r, uint16_t version, uint32_t header_size, ArchiveHeader& h) {
  r.skip(8);  // 64-bit archive size: unreliable like the 32-bit one
  const uint64_t bet_offset = r.u64();
  const uint64_t het_offset = r.u64();
  uint64_t stored_sizes[5] = {};
  const bool format4 = version >= 3 && header_size >= kFormat4HeaderSize;
  if (format4) {
    for (uint64_t& size : stored_sizes) size = r.u64();
  }
  if (!r.ok()) return;
  const auto inside = [&](uint64_t size) {
    return [size, length = h.length](uint64_t offset) {
      return offset != 0 && base::fits_within(offset, std::max<uint64_t>(size, kHetBetEnvelopeSize), length);
    };
  };
  uint64_t het_position = 0;
  uint64_t bet_position = 0;
  if (!sensible_position(het_offset, inside(stored_sizes[3]), het_position) ||
      !sensible_position(bet_offset, inside(stored_sizes[4]), bet_position)) {
    return;
  }
  h.het_table_offset = het_position;
  h.bet_table_offset = bet_position;
  h.het_table_stored_size = stored_sizes[3];
  h.bet_table_stored_size = stored_sizes[4];
  h.format = format4 ? 4 : 3;
}

Status parse_header(std::span<const uint8_t> bytes, uint64_t position, uint64_t file_size,
                    ArchiveHeader& h, FailureReason& reason) {
  FieldReader r(bytes);
  const uint32_t signature = r.u32();
  const uint32_t header_size = r.u32();
  r.skip(4);  // archive size: unreliable, the file's length serves instead
  const uint16_t version = r.u16();
  const uint16_t sector_shift = r.u16();
  const uint32_t hash_offset = r.u32();
  const uint32_t block_offset = r.u32();
  const uint32_t hash_entries = r.u32();
  const uint32_t block_entries = r.u32();
  // The caller reads at least the format 1 fields.
  assert(r.ok());
  if (signature != kHeaderSignature) return failed(reason, Status::corrupt, Check::header_without_signature);
  if (sector_shift > kMaxSectorShift) return failed(reason, Status::corrupt, Check::sector_size_beyond_32_bits);

  h = ArchiveHeader{};
  h.position = position;
  h.length = file_size - position;
  h.sector_size = 512u << sector_shift;
  h.hash_table_offset = hash_offset;
  // Old maps carry junk in the top bits; the games compute count * 16 in 32 bits.
  h.hash_table_entries = hash_entries & 0x0FFFFFFF;
  h.block_table_offset = block_offset;
  h.block_table_entries = block_entries;
  if (version >= 1 && header_size >= kFormat2HeaderSize) apply_format2_fields(r, h);
  if (version >= 2 && header_size >= kFormat3HeaderSize && h.format == 2) {
    apply_format3_fields(r, version, header_size, h);
  }
  if (h.hash_entries_present() == 0 && !h.het_bet_present()) {
    return failed(reason, Status::corrupt, Check::no_tables_inside_file);
  }
  return Status::ok;
}

uint32_t load_signature(std::span<const uint8_t> bytes, size_t at) {
  return at + 4 <= bytes.size() ? base::load_u32le(&bytes[at]) : 0;
}

// A user-data block points at the real header, which need not be on a
// multiple of 512.
Status follow_user_data(const ArchiveSource& source, uint64_t position, ArchiveHeader& h, FailureReason& reason) {
  std::array<uint8_t, kUserDataHeaderSize> bytes{};
  if (!base::fits_within(position, bytes.size(), source.size())) {
    return failed(reason, Status::corrupt, Check::user_data_past_file_end);
  }
  if (source.read_at(position, bytes) != Status::ok) {
    return failed(reason, Status::io_error, Check::user_data_unreadable);
  }
  FieldReader r(bytes);
  r.skip(8);
  const uint32_t header_offset = r.u32();
  assert(r.ok());  // the block is read whole
  if (header_offset == 0) return failed(reason, Status::corrupt, Check::user_data_pointing_at_itself);
  return read_archive_header(source, position + header_offset, h, reason);
}

}  // namespace

uint32_t ArchiveHeader::hash_entries_present() const {
  return entries_inside(hash_table_offset, hash_table_entries, length);
}

uint32_t ArchiveHeader::block_entries_present() const {
  return entries_inside(block_table_offset, block_table_entries, length);
}

bool ArchiveHeader::hi_block_table_present() const {
  return hi_block_table_offset != 0 &&
         base::fits_within(hi_block_table_offset, uint64_t{kHiBlockEntrySize} * block_entries_present(), length);
}

Status read_archive_header(const ArchiveSource& source, uint64_t position, ArchiveHeader& header,
                           FailureReason& reason) {
  const uint64_t file_size = source.size();
  if (!base::fits_within(position, kFormat1HeaderSize, file_size)) {
    return failed(reason, Status::corrupt, Check::header_past_file_end);
  }
  std::array<uint8_t, kLargestHeaderRead> bytes{};
  const size_t available = static_cast<size_t>(std::min<uint64_t>(bytes.size(), file_size - position));
  const std::span<uint8_t> present(bytes.data(), available);
  if (source.read_at(position, present) != Status::ok) return failed(reason, Status::io_error, Check::header_unreadable);
  return parse_header(present, position, file_size, header, reason);
}

Status find_archive_header(const ArchiveSource& source, ArchiveHeader& header, FailureReason& reason) {
  const uint64_t file_size = source.size();
  std::vector<uint8_t> chunk;
  failed(reason, Status::not_found, Check::no_archive_signature);
  for (uint64_t chunk_start = 0; chunk_start < file_size; chunk_start += kScanChunk) {
    const size_t chunk_size = static_cast<size_t>(std::min<uint64_t>(kScanChunk, file_size - chunk_start));
    chunk.resize(chunk_size);
    if (source.read_at(chunk_start, chunk) != Status::ok) {
      return failed(reason, Status::io_error, Check::archive_file_unreadable);
    }
    for (size_t at = 0; at < chunk_size; at += kProbeStep) {
      const uint32_t signature = load_signature(chunk, at);
      Status status = Status::corrupt;
      if (signature == kHeaderSignature) {
        status = read_archive_header(source, chunk_start + at, header, reason);
      } else if (signature == kUserDataSignature) {
        status = follow_user_data(source, chunk_start + at, header, reason);
      }
      if (status == Status::ok || status == Status::io_error) return status;
      // Anything else is a decoy or no header at all: keep searching. The
      // reason stays the last candidate's.
    }
  }
  return Status::not_found;
}

}  // namespace mpq
