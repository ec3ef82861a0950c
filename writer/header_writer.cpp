// SPDX-License-Identifier: MIT
// The archive header of formats 1 to 4 and the user-data block before it.
#include <algorithm>

#include "writer/writer_internal.h"

namespace mpqtest::detail {
namespace {

constexpr uint32_t kArchiveSignature = 0x1A51504D;   // "MPQ\x1A"
constexpr uint32_t kUserDataSignature = 0x1B51504D;  // "MPQ\x1B"

}  // namespace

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

}  // namespace mpqtest::detail
