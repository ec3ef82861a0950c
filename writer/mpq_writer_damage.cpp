// SPDX-License-Identifier: MIT
// Damage applied to a written image: fields put in place, a cut end, and
// entries of the encrypted tables and sector tables patched, for tests that
// need bytes the writer would never produce.
#include <cstdint>
#include <span>
#include <stdexcept>

#include "base/byte_order.h"
#include "mpq/common/crypto.h"
#include "writer/encrypt.h"
#include "writer/mpq_writer.h"
#include "writer/writer_internal.h"

namespace mpqtest {
namespace {

using detail::kEntrySize;

// Testing the offset first keeps the unsigned subtraction from wrapping, and no sum is formed that
// a huge offset could overflow. In a 100-byte image a 4-byte field fits at 96, but at 98 only 2
// bytes remain and the call throws.
uint8_t* place_in(Bytes& image, uint64_t offset, size_t width) {
  if (offset > image.size() || image.size() - offset < width)
    throw std::out_of_range("mpq_writer: write outside the image");
  return image.data() + offset;
}

// The table is decrypted and encrypted as a whole because the cipher chains: each word's key
// stream depends on the words before it, so one changed field alters the stored form of everything
// after it.
void patch_table(Bytes& image, uint64_t table_offset, uint32_t entries, uint32_t key, uint32_t entry,
                 uint32_t field_offset, uint32_t value) {
  const uint64_t table_bytes = uint64_t{entries} * kEntrySize;
  if (entry >= entries || table_offset + table_bytes > image.size()) {
    throw std::out_of_range("table entry outside the image");
  }
  const std::span<uint8_t> table(image.data() + table_offset, table_bytes);
  mpq::decrypt_block(table, key);
  // Rows are 16 bytes, so field 12 of entry 2 lies at byte 44.
  base::store_u32le(&table[uint64_t{entry} * kEntrySize + field_offset], value);
  encrypt_block(table, key);
}

}  // namespace

void set_block_field(Bytes& image, const WrittenLayout& layout, uint32_t block_index, BlockField field,
                     uint32_t value) {
  // The count comes from the image, not the layout, so a header field changed earlier decides how
  // much is decrypted here.
  const uint32_t entries = base::load_u32le(&image.at(layout.header_offset + 0x1C));
  patch_table(image, layout.block_table_offset, entries, mpq::kBlockTableKey, block_index,
              static_cast<uint32_t>(field), value);
}

void set_hash_block_index(Bytes& image, const WrittenLayout& layout, uint32_t slot, uint32_t block_index) {
  // The top four bits are no part of the count: a stored 0x30000010 means 16 entries.
  const uint32_t entries = base::load_u32le(&image.at(layout.header_offset + 0x18)) & 0x0FFFFFFF;
  patch_table(image, layout.hash_table_offset, entries, mpq::kHashTableKey, slot, 12, block_index);
}

void set_sector_table_entry(Bytes& image, WrittenLayout& layout, size_t file, uint32_t entry, uint32_t value) {
  WrittenFile& info = layout.files.at(file);
  if (entry >= info.sector_table.size()) throw std::out_of_range("mpq_writer: no such sector table entry");
  const size_t size = info.sector_table.size() * 4;
  const std::span<uint8_t> table(place_in(image, info.data_offset, size), size);
  // The sector table has its own key, one below the file's.
  if (info.encrypted) mpq::decrypt_block(table, info.key - 1);
  base::store_u32le(&table[size_t{entry} * 4], value);
  if (info.encrypted) encrypt_block(table, info.key - 1);
  // Keeps the layout in step with the image, for callers that read the entry back.
  info.sector_table[entry] = value;
}

void truncate_to(Bytes& image, uint64_t size) {
  // Only ever cuts, since resize would pad a longer size with zeros. The layout keeps its old
  // offsets.
  if (size < image.size()) image.resize(static_cast<size_t>(size));
}

void put_u32(Bytes& image, uint64_t offset, uint32_t value) { base::store_u32le(place_in(image, offset, 4), value); }

void put_u16(Bytes& image, uint64_t offset, uint16_t value) { base::store_u16le(place_in(image, offset, 2), value); }

}  // namespace mpqtest
