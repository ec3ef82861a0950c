// Test support: writes format-1 archives from a list of files, with chosen
// layouts, and deliberately damaged variants. Not installed; the reader's
// correctness is never judged by round trips through this alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mpqtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlagImploded = 0x00000100;
constexpr uint32_t kFlagCompressed = 0x00000200;
constexpr uint32_t kFlagEncrypted = 0x00010000;
constexpr uint32_t kFlagKeyAdjusted = 0x00020000;
constexpr uint32_t kFlagPatch = 0x00100000;
constexpr uint32_t kFlagSingleUnit = 0x01000000;
constexpr uint32_t kFlagDeleteMarker = 0x02000000;
constexpr uint32_t kFlagSectorChecksums = 0x04000000;
constexpr uint32_t kFlagExists = 0x80000000;

struct WriterFile {
  std::string name;  // as stored, with backslashes
  Bytes data;
  uint16_t locale = 0;
  bool encrypted = false;
  bool key_adjusted = false;  // implies encrypted
  bool single_unit = false;
  uint32_t extra_flags = 0;   // OR'd into the block's flags (e.g. kFlagPatch)
  std::optional<uint32_t> hash_slot;  // force this hash table slot
  uint32_t padding_after = 0;         // bytes of junk after the data, counted in stored size
};

struct WriterOptions {
  uint16_t sector_shift = 3;         // sector size = 512 << shift
  uint32_t hash_table_entries = 16;  // any count; the writer probes linearly
  uint32_t prefix_bytes = 0;         // junk bytes before the archive header
  bool user_data_block = false;      // a user-data block at the prefix's end, header 512 further on
  uint32_t hash_count_junk = 0;      // OR'd into the stored hash count (top four bits)
  std::vector<uint32_t> deleted_slots;  // slots that hold deleted entries (0xFFFFFFFE)
  bool fill_empty_slots = false;     // every otherwise empty slot gets a junk entry: a full table
};

// Where things landed, in file offsets (not archive-relative).
struct WrittenLayout {
  uint64_t header_offset = 0;
  uint64_t hash_table_offset = 0;
  uint64_t block_table_offset = 0;
  std::vector<uint64_t> data_offsets;  // per file, in input order
  std::vector<uint32_t> block_indexes; // per file
  std::vector<uint32_t> hash_slots;    // per file
};

Bytes write_archive(const std::vector<WriterFile>& files, const WriterOptions& options = {},
                    WrittenLayout* layout = nullptr);

// Damage helpers, applied to a written image.
void truncate_to(Bytes& image, uint64_t size);
void put_u32(Bytes& image, uint64_t offset, uint32_t value);
void put_u16(Bytes& image, uint64_t offset, uint16_t value);

// Rewrites one field of an entry of the written (encrypted) block table, or
// the block index of a hash table slot; the table is decrypted, patched and
// encrypted again. Defined in mpq_writer_damage.cpp.
enum class BlockField : uint32_t { offset = 0, stored_size = 4, file_size = 8, flags = 12 };
void set_block_field(Bytes& image, const WrittenLayout& layout, uint32_t block_index, BlockField field,
                     uint32_t value);
void set_hash_block_index(Bytes& image, const WrittenLayout& layout, uint32_t slot, uint32_t block_index);

// File helpers for tests that go through the file system.
void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// Deterministic pseudo-random content.
Bytes pattern_bytes(size_t size, uint32_t seed);

}  // namespace mpqtest
