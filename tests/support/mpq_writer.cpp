// Test support: the archive writer. Builds a whole image in memory in the
// order prefix, [user-data block], header, file data, hash table, block table.
// Impossible requests (a slot taken twice, a full table, sizes beyond 32 bits)
// throw, since they are mistakes in a test, not archive damage.
#include "tests/support/mpq_writer.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>

#include "mpq/byte_order.h"
#include "mpq/crypto.h"

namespace mpqtest {
namespace {

// Turns descriptions of files into an MPQ image, with junk from fixed seeds so that equal input
// gives equal bytes. write_archive first checks the sizes, reserves room for the header, then
// appends each file's data while noting its block entry. Hash entries point at those blocks by the
// file's index in the list, and the header is copied in last, when the table offsets are known.
// The remaining functions patch, cut, save and load such images, so a test can damage one at a
// position taken from WrittenLayout.
constexpr uint32_t kArchiveSignature = 0x1A51504D;   // "MPQ\x1A"
constexpr uint32_t kUserDataSignature = 0x1B51504D;  // "MPQ\x1B"
constexpr uint32_t kHeaderSize = 0x20;
constexpr uint32_t kUserDataSpan = 512;  // from the user-data block to the archive header
constexpr uint32_t kUserDataHeaderSize = 16;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kEmptyBlockIndex = 0xFFFFFFFF;
// Not free to first_free_slot, which looks for kEmptyBlockIndex alone, so files are placed past a
// deleted slot.
constexpr uint32_t kDeletedBlockIndex = 0xFFFFFFFE;
constexpr uint32_t kJunkSeed = 0x4A554E4B;
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

class Xorshift {
 public:
  // Only the seed 0x9E3779B9 gives state 0 here; it then shares the sequence of seed 0.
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
  uint32_t offset = 0;
  uint32_t stored_size = 0;
  uint32_t file_size = 0;
  uint32_t flags = 0;
};

// Junk that can never be taken for a signature: no 'M' byte, so no "MPQ".
Bytes junk_bytes(size_t size, uint32_t seed) {
  Bytes bytes = pattern_bytes(size, seed);
  std::replace(bytes.begin(), bytes.end(), uint8_t{'M'}, uint8_t{'m'});
  return bytes;
}

void append(Bytes& image, const Bytes& piece) { image.insert(image.end(), piece.begin(), piece.end()); }

void append_u32(Bytes& out, uint32_t value) {
  uint8_t le[4];
  mpq::store_u32le(le, value);
  out.insert(out.end(), le, le + 4);
}

void append_u16(Bytes& out, uint16_t value) {
  uint8_t le[2];
  mpq::store_u16le(le, value);
  out.insert(out.end(), le, le + 2);
}

// Shift 3 gives 512 << 3 = 4096. The cap keeps the shift from overflowing, and stored_piece then
// takes the whole file in its first step and stops.
uint64_t sector_size(uint16_t shift) {
  // Shifts beyond any file size just mean one sector.
  return shift >= 40 ? std::numeric_limits<uint64_t>::max() : uint64_t{512} << shift;
}

// An adjusted key implies encryption, so key_adjusted alone both sets the encrypted flag and
// encrypts the data.
bool is_encrypted(const WriterFile& file) { return file.encrypted || file.key_adjusted; }

// extra_flags reach the block entry only. They do not change how stored_piece lays out the bytes,
// so an entry can claim a form its data does not have.
uint32_t block_flags(const WriterFile& file) {
  uint32_t flags = kFlagExists | file.extra_flags;
  if (is_encrypted(file)) flags |= kFlagEncrypted;
  if (file.key_adjusted) flags |= kFlagKeyAdjusted;
  if (file.single_unit) flags |= kFlagSingleUnit;
  return flags;
}

// Padding counts towards the stored size but not the file size, and the sum is made in 64 bits so
// it cannot wrap before check_fits sees it.
uint64_t stored_size_of(const WriterFile& file) { return uint64_t{file.data.size()} + file.padding_after; }

// Refuses archives whose archive-relative offsets or sizes would not fit 32 bits,
// before anything of that size is allocated.
void check_fits(const std::vector<WriterFile>& files, const WriterOptions& options) {
  // Counts from the archive header, since the stored offsets do; the prefix and user-data block
  // are left out. With 16 hash entries and 2 files the total is 32 + data + 256 + 32.
  uint64_t total = kHeaderSize;
  for (const WriterFile& file : files) {
    if (file.data.size() > kMaxU32 || stored_size_of(file) > kMaxU32)
      throw std::length_error("mpq_writer: file too large for a 32-bit block entry");
    total += stored_size_of(file);
  }
  total += uint64_t{options.hash_table_entries} * kEntrySize + uint64_t{files.size()} * kEntrySize;
  if (files.size() > kMaxU32 || total > kMaxU32) throw std::length_error("mpq_writer: archive beyond 32-bit offsets");
}

// The file's bytes as they lie in the archive: sectors (or the single unit)
// encrypted in place with key + sector number.
Bytes stored_piece(const WriterFile& file, uint32_t data_offset, uint16_t shift) {
  Bytes piece = file.data;
  if (!is_encrypted(file)) return piece;
  const uint32_t size = static_cast<uint32_t>(piece.size());
  // The key takes the size without padding, the same value the block entry holds as file_size.
  const uint32_t key = mpq::file_key(file.name, data_offset, size, file.key_adjusted);
  const std::span<uint8_t> all(piece);
  if (file.single_unit) {
    mpq::encrypt_block(all, key);
    return piece;
  }
  // Each sector is encrypted on its own, so it can be decrypted without the others. At shift 3 a
  // file of 10000 bytes becomes pieces of 4096, 4096 and 1808 under key, key + 1 and key + 2.
  const uint64_t step = sector_size(shift);
  uint32_t index = 0;
  for (uint64_t start = 0; start < all.size(); start += step, ++index) {
    const uint64_t length = std::min<uint64_t>(step, all.size() - start);
    mpq::encrypt_block(all.subspan(start, length), key + index);
  }
  return piece;
}

// The count must not be 0, or the modulo divides by zero; place_files rules that out. For a power
// of two the mask equals the modulo: hash 0x1235 with 16 slots gives 5.
uint32_t home_slot(const std::string& name, uint32_t count) {
  const uint32_t hash = mpq::hash_name(name, mpq::HashKind::table_index);
  return std::has_single_bit(count) ? (hash & (count - 1)) : hash % count;
}

// Linear probing with wraparound: from slot 6 of 8 it tries 6, 7, 0, 1 and so on, each slot once,
// and throws when none is empty.
uint32_t first_free_slot(const std::vector<HashEntry>& table, uint32_t start) {
  const size_t count = table.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t slot = (start + step) % count;
    if (table[slot].block_index == kEmptyBlockIndex) return static_cast<uint32_t>(slot);
  }
  throw std::invalid_argument("mpq_writer: hash table too small for the files");
}

// Both hashes must agree to count as a match; the locale is not compared.
bool matches_a_file(const std::vector<WriterFile>& files, uint32_t name_a, uint32_t name_b) {
  return std::any_of(files.begin(), files.end(), [&](const WriterFile& file) {
    return mpq::hash_name(file.name, mpq::HashKind::name_a) == name_a &&
           mpq::hash_name(file.name, mpq::HashKind::name_b) == name_b;
  });
}

// Checks that belong to no file, so junk never stands in for a real name.
HashEntry junk_entry(const std::vector<WriterFile>& files, Xorshift& rng, uint32_t block_index) {
  HashEntry entry;
  // Redraws until the pair of hashes belongs to no file, so looking up a real name cannot end at
  // this entry.
  do {
    entry.name_a = rng.next();
    entry.name_b = rng.next();
  } while (matches_a_file(files, entry.name_a, entry.name_b));
  entry.locale = 0;
  entry.platform = 0;
  entry.block_index = block_index;
  return entry;
}

HashEntry file_entry(const WriterFile& file, uint32_t block_index) {
  HashEntry entry;
  entry.name_a = mpq::hash_name(file.name, mpq::HashKind::name_a);
  entry.name_b = mpq::hash_name(file.name, mpq::HashKind::name_b);
  entry.locale = file.locale;
  entry.platform = 0;
  // Valid as a block number because write_archive appends one block per file in list order.
  entry.block_index = block_index;
  return entry;
}

void place_deleted(std::vector<HashEntry>& table, const std::vector<WriterFile>& files,
                   const WriterOptions& options, Xorshift& rng) {
  for (const uint32_t slot : options.deleted_slots) {
    // Repeating a slot is harmless: its junk entry is simply drawn anew.
    if (slot >= table.size()) throw std::invalid_argument("mpq_writer: deleted slot outside the hash table");
    table[slot] = junk_entry(files, rng, kDeletedBlockIndex);
  }
}

// Forced slots go first so that probing for the other files walks around them.
void place_files(std::vector<HashEntry>& table, const std::vector<WriterFile>& files,
                 std::vector<uint32_t>& slots) {
  slots.assign(files.size(), 0);
  // Without this check home_slot would divide by a table size of 0.
  if (table.empty() && !files.empty()) throw std::invalid_argument("mpq_writer: files but no hash table");
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].hash_slot) continue;
    const uint32_t slot = *files[i].hash_slot;
    // Deleted entries are already in place, so forcing a file into a deleted slot throws as well.
    if (slot >= table.size() || table[slot].block_index != kEmptyBlockIndex)
      throw std::invalid_argument("mpq_writer: forced hash slot outside the table or taken");
    table[slot] = file_entry(files[i], static_cast<uint32_t>(i));
    slots[i] = slot;
  }
  // Files with the same name, say in two locales, share a home slot; the one later in the list
  // lands further along the probe path.
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].hash_slot) continue;
    const uint32_t slot = first_free_slot(table, home_slot(files[i].name, static_cast<uint32_t>(table.size())));
    table[slot] = file_entry(files[i], static_cast<uint32_t>(i));
    slots[i] = slot;
  }
}

// Leaves no empty slot, so a search for an absent name finds nothing to stop it early and has to
// go round the table. The junk points at real blocks, or at block 0 when there are no files. It
// must run after place_files, which needs the empty slots.
void fill_empty(std::vector<HashEntry>& table, const std::vector<WriterFile>& files, Xorshift& rng) {
  for (HashEntry& entry : table) {
    if (entry.block_index != kEmptyBlockIndex) continue;
    const uint32_t block = files.empty() ? 0 : rng.next() % static_cast<uint32_t>(files.size());
    entry = junk_entry(files, rng, block);
  }
}

// The fields take 4 + 4 + 2 + 2 + 4 = 16 bytes, which is kEntrySize, and are written one by one so
// struct padding and host byte order play no part.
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
  mpq::encrypt_block(out, mpq::kHashTableKey);  // one walk over the whole table
  return out;
}

Bytes block_table_bytes(const std::vector<BlockEntry>& blocks) {
  Bytes out;
  out.reserve(blocks.size() * kEntrySize);
  for (const BlockEntry& block : blocks) {
    append_u32(out, block.offset);
    append_u32(out, block.stored_size);
    append_u32(out, block.file_size);
    append_u32(out, block.flags);
  }
  mpq::encrypt_block(out, mpq::kBlockTableKey);
  return out;
}

Bytes user_data_block() {
  Bytes out;
  append_u32(out, kUserDataSignature);
  append_u32(out, kUserDataSpan - kUserDataHeaderSize);  // room for user data
  append_u32(out, kUserDataSpan);                        // archive header, relative to this block
  append_u32(out, kUserDataHeaderSize);
  // 16 bytes of fields and 496 of junk make 512, so the archive header appended next lies where
  // the third field says.
  append(out, junk_bytes(kUserDataSpan - kUserDataHeaderSize, kJunkSeed + 1));
  return out;
}

struct HeaderFields {
  uint32_t archive_size;
  uint16_t sector_shift;
  uint32_t hash_table_offset;
  uint32_t block_table_offset;
  uint32_t hash_count;
  uint32_t block_count;
};

// The fields must add up to kHeaderSize, 32 bytes, because write_archive reserves just that much
// and file data follows directly.
Bytes header_bytes(const HeaderFields& fields) {
  Bytes out;
  append_u32(out, kArchiveSignature);
  append_u32(out, kHeaderSize);
  append_u32(out, fields.archive_size);
  append_u16(out, 0);  // format version: format 1
  append_u16(out, fields.sector_shift);
  append_u32(out, fields.hash_table_offset);
  append_u32(out, fields.block_table_offset);
  append_u32(out, fields.hash_count);
  append_u32(out, fields.block_count);
  return out;
}

uint8_t* place_in(Bytes& image, uint64_t offset, size_t width) {
  // Subtracting instead of adding offset and width avoids wraparound for huge offsets. In an image
  // of 10 bytes, 4 bytes at offset 8 throw, as only 2 remain.
  if (offset > image.size() || image.size() - offset < width)
    throw std::out_of_range("mpq_writer: write outside the image");
  return image.data() + offset;
}

// Offset of the image's current end from the header. With a 512-byte prefix and no user data, the
// first file starts at image position 544, which is stored as 32.
uint32_t relative(const Bytes& image, uint64_t header_offset) {
  return static_cast<uint32_t>(image.size() - header_offset);  // bounded by check_fits
}

}  // namespace

// Positions in the layout count from the start of the image, while those in the header and block
// table count from the archive header. The layout may be null.
Bytes write_archive(const std::vector<WriterFile>& files, const WriterOptions& options, WrittenLayout* layout) {
  check_fits(files, options);
  WrittenLayout where;
  Bytes image = junk_bytes(options.prefix_bytes, kJunkSeed);
  if (options.user_data_block) append(image, user_data_block());
  where.header_offset = image.size();
  image.resize(image.size() + kHeaderSize);  // filled in once the offsets are known

  std::vector<BlockEntry> blocks;
  for (size_t i = 0; i < files.size(); ++i) {
    const WriterFile& file = files[i];
    BlockEntry block;
    // Taken before the data is appended, and also handed to stored_piece: an adjusted key depends
    // on the offset, so the entry and the key must use the same one.
    block.offset = relative(image, where.header_offset);
    block.stored_size = static_cast<uint32_t>(stored_size_of(file));
    block.file_size = static_cast<uint32_t>(file.data.size());
    block.flags = block_flags(file);
    where.data_offsets.push_back(image.size());
    where.block_indexes.push_back(static_cast<uint32_t>(i));
    append(image, stored_piece(file, block.offset, options.sector_shift));
    append(image, junk_bytes(file.padding_after, kJunkSeed + 2 + static_cast<uint32_t>(i)));
    blocks.push_back(block);
  }

  std::vector<HashEntry> table(options.hash_table_entries);
  Xorshift rng(kJunkSeed);
  // Deleted slots, then files, then filler: each step works around what the earlier ones placed.
  // All draw from one generator, so adding a deleted slot also changes the filler.
  place_deleted(table, files, options, rng);
  place_files(table, files, where.hash_slots);
  if (options.fill_empty_slots) fill_empty(table, files, rng);

  HeaderFields fields{};
  fields.sector_shift = options.sector_shift;
  // The junk bits alter only the count in the header; the table written keeps hash_table_entries
  // entries.
  fields.hash_count = options.hash_table_entries | options.hash_count_junk;
  fields.block_count = static_cast<uint32_t>(blocks.size());
  where.hash_table_offset = image.size();
  fields.hash_table_offset = relative(image, where.header_offset);
  append(image, hash_table_bytes(table));
  where.block_table_offset = image.size();
  fields.block_table_offset = relative(image, where.header_offset);
  append(image, block_table_bytes(blocks));
  // Measured after the block table, so it spans from the header to the end of the image.
  fields.archive_size = relative(image, where.header_offset);

  const Bytes header = header_bytes(fields);
  // Overwrites the reserved bytes without changing the image's length, so the offsets already
  // recorded stay right.
  std::copy(header.begin(), header.end(), image.begin() + static_cast<std::ptrdiff_t>(where.header_offset));
  if (layout) *layout = std::move(where);
  return image;
}

// Only ever shortens; a size at or above the current one leaves the image as it is.
void truncate_to(Bytes& image, uint64_t size) {
  if (size < image.size()) image.resize(static_cast<size_t>(size));
}

// Offsets here count from the start of the image, and a write that would pass its end throws
// instead of growing it.
void put_u32(Bytes& image, uint64_t offset, uint32_t value) { mpq::store_u32le(place_in(image, offset, 4), value); }

void put_u16(Bytes& image, uint64_t offset, uint16_t value) { mpq::store_u16le(place_in(image, offset, 2), value); }

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check below instead of being
  // lost in the destructor.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal and does not set bad(), so an empty file returns no
  // bytes and does not throw.
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

Bytes pattern_bytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  Xorshift rng(seed);
  uint32_t word = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i % 4 == 0) word = rng.next();
    // Takes each word lowest byte first, so 0x44332211 gives 11 22 33 44 on any host. With the
    // same seed, a shorter pattern is the start of a longer one.
    bytes[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
  }
  return bytes;
}

}  // namespace mpqtest
