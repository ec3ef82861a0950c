// SPDX-License-Identifier: MIT
// Patches entries of a written archive's encrypted tables, for tests that
// need a table entry the writer would never produce.
#include <cstdint>
#include <span>
#include <stdexcept>

#include "base/byte_order.h"
#include "mpq/crypto.h"
#include "writer/encrypt.h"
#include "writer/mpq_writer.h"

namespace mpqtest {
namespace {

// Each setter reads the table's entry count from the header inside the image, then patch_table
// decrypts the whole table in place, stores one little-endian field and encrypts the table again.
constexpr uint32_t kEntrySize = 16;

void patch_table(Bytes& image, uint64_t table_offset, uint32_t entries, uint32_t key, uint32_t entry,
                 uint32_t field_offset, uint32_t value) {
  // Widened before the multiplication: a count of 0x10000000 would wrap to 0 bytes in 32 bits.
  const uint64_t table_bytes = uint64_t{entries} * kEntrySize;
  if (entry >= entries || table_offset + table_bytes > image.size()) {
    throw std::out_of_range("table entry outside the image");
  }
  const std::span<uint8_t> table(image.data() + table_offset, table_bytes);
  // The whole table goes through the cipher, since each word's key stream depends on the plain
  // words before it.
  mpq::decrypt_block(table, key);
  base::store_u32le(&table[uint64_t{entry} * kEntrySize + field_offset], value);
  encrypt_block(table, key);
}

}  // namespace

void set_block_field(Bytes& image, const WrittenLayout& layout, uint32_t block_index, BlockField field,
                     uint32_t value) {
  const uint32_t entries = base::load_u32le(&image.at(layout.header_offset + 0x1C));
  patch_table(image, layout.block_table_offset, entries, mpq::kBlockTableKey, block_index,
              static_cast<uint32_t>(field), value);
}

void set_hash_block_index(Bytes& image, const WrittenLayout& layout, uint32_t slot, uint32_t block_index) {
  // The top four bits can hold hash_count_junk: 0xF0000010 still means 16 entries.
  const uint32_t entries = base::load_u32le(&image.at(layout.header_offset + 0x18)) & 0x0FFFFFFF;
  patch_table(image, layout.hash_table_offset, entries, mpq::kHashTableKey, slot, 12, block_index);
}

}  // namespace mpqtest
