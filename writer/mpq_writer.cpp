// SPDX-License-Identifier: MIT
// The archive writer's assembly. Builds a whole image in memory in the
// order prefix, [user-data block], header, file data, HET, BET, hash table,
// block table, hi-block table, from the pieces in writer_internal.h.
// Impossible requests (a slot taken twice, a full table, sizes beyond what
// the format can hold) throw, since they are mistakes in a test, not archive
// damage.
#include "writer/mpq_writer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "writer/writer_internal.h"

namespace mpqtest {
namespace {

using namespace detail;

constexpr uint64_t kOffsetLimit48 = uint64_t{1} << 48;  // hi16 + low32

// Runs before a Builder exists, because later code uses these values unchecked: format_version
// indexes kHeaderSizes, place_het() shifts by bits - 8, and user_data_block() subtracts its header
// size from an unsigned span, which would wrap.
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
  // The limit is exclusive. In format 1, offset 0xFFFFFFFF passes and 0x100000000 throws; the sum
  // is done in 64 bits because it would wrap to 0 in 32.
  const uint64_t limit = options.format_version == 0 ? uint64_t{kMaxU32} + 1 : kOffsetLimit48;
  if (relative >= limit) throw std::length_error("mpq_writer: offset beyond what the format version holds");
}

// Everything up to the header, then a hole that is never materialised, then
// the rest. Offsets are file offsets, hole included.
struct Image {
  Bytes head;
  uint64_t hole = 0;
  Bytes tail;
  // The file offset where the next piece lands. With a 32-byte head, a 2^32-byte hole and an empty
  // tail it is 4294967328, though only 32 bytes are in memory.
  uint64_t end() const { return head.size() + hole + tail.size(); }
};

// Good for one build: rows_, blocks_ and fields_ accumulate while pieces are appended, and
// finish() moves the image out.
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
    // Taken after the prefix and user-data block but before the header's room is added, so it is
    // the header's first byte. relative() depends on it, so it must be set before anything is put.
    header_at_ = where.header_offset = image_.head.size();
    // The header's room is reserved now because its fields depend on tables not yet built, while
    // file data offsets must already count its size.
    image_.head.resize(image_.head.size() + kHeaderSizes[options_.format_version]);  // filled in last
  }

  Image finish(WrittenLayout& where) {
    write_het_bet(where);
    write_classic(where);
    // Measured once the last table is in place, so it counts the header and the hole but not the
    // prefix or user-data block.
    fields_.archive_size = relative(image_.end());
    where.archive_size = fields_.archive_size;
    const Bytes header = header_bytes(fields_, options_);
    // Overwrites the reserved bytes in place, so no offset moves. header_bytes() must yield
    // exactly the reserved length, as in format 3: 32 + 12 + 24 = 68 bytes (0x44).
    std::copy(header.begin(), header.end(), image_.head.begin() + static_cast<std::ptrdiff_t>(where.header_offset));
    // A member is not moved implicitly on return; without std::move the whole image would be
    // copied.
    return std::move(image_);
  }

  uint64_t relative(uint64_t file_offset) const { return file_offset - header_at_; }

  // Appends a table or file piece, returning its file offset.
  uint64_t put(ByteSpan bytes) {
    const uint64_t at = image_.end();
    // Checked before appending, since an offset too large for the header or block entry would
    // otherwise lose its high bits.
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
      // The piece is made for this exact position, so nothing may be appended between reading the
      // end and the put() below.
      Piece piece = file_piece(file, relative(at), options_.sector_shift);
      piece.info.data_offset = put(piece.bytes);
      // The prefix uses kJunkSeed and the user-data block kJunkSeed + 1, so file 0 starts at + 2
      // and each run of junk gets its own seed.
      append(image_.tail, junk_bytes(file.padding_after, kJunkSeed + 2 + static_cast<uint32_t>(i)));
      // blocks_ and rows_ grow in step: entry i of both is file i, and bet_payload() pairs them by
      // that index.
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
      // Must come before the cast to 32 bits, which would silently drop the high part of the size.
      if (data.size() > kMaxU32) throw std::length_error("mpq_writer: file too large for a 32-bit block entry");
      const uint64_t at = image_.end();
      put(data);
      const uint32_t size = static_cast<uint32_t>(data.size());
      blocks_.push_back({relative(at), size, size, kFlagExists});
      const uint16_t locale = files.locale ? files.locale(i) : uint16_t{0};
      // An unset std::function throws when called, so it is tested first; nullopt leaves the slot
      // to be probed for.
      const std::optional<uint32_t> hash_slot = files.hash_slot ? files.hash_slot(i) : std::nullopt;
      rows_.push_back(table_row(files.name(i), locale, hash_slot, std::nullopt));
    }
  }

  void write_het_bet(WrittenLayout& where) {
    if (!options_.het_bet_tables) return;
    const Bytes het = het_table(rows_, options_, where.het_slots, where.het_compressed);
    where.het_table_offset = put(het);
    where.het_stored_size = het.size();
    const Bytes bet = bet_table(rows_, blocks_, options_, where.bet_compressed);
    where.bet_table_offset = put(bet);
    where.bet_stored_size = bet.size();
    fields_.het_table_offset = relative(where.het_table_offset);
    fields_.bet_table_offset = relative(where.bet_table_offset);
    // The slots follow the header's order, not the file's: 0 hash, 1 block, 2 hi-block, 3 HET, 4
    // BET. Sizes are those of the tables as stored, after any packing.
    fields_.stored_sizes[3] = het.size();
    fields_.stored_sizes[4] = bet.size();
  }

  void write_classic(WrittenLayout& where) {
    if (!options_.classic_tables) return;
    const Bytes hash_bytes = hash_table_bytes(rows_, options_, where.hash_slots);
    where.hash_table_offset = put(hash_bytes);
    const Bytes block_bytes = block_table_bytes(blocks_);
    where.block_table_offset = put(block_bytes);
    fields_.hash_table_offset = relative(where.hash_table_offset);
    fields_.block_table_offset = relative(where.block_table_offset);
    // With 16 entries and junk 0x10000000 the header says 0x10000010.
    fields_.hash_count = options_.hash_table_entries | options_.hash_count_junk;
    fields_.block_count = static_cast<uint32_t>(blocks_.size());
    fields_.stored_sizes[0] = hash_bytes.size();
    fields_.stored_sizes[1] = block_bytes.size();
    // Tests the last byte written rather than the end, so a format 1 archive whose block table
    // ends exactly at 2^32 still passes.
    check_offset(relative(image_.end()) - 1, options_);  // the tables' ends too
    // Format 1 has no header field for this table and needs none, as check_offset() kept its
    // offsets within 32 bits. Returning here leaves the table's offset and size 0.
    if (options_.format_version == 0 || !(options_.hi_block_table || needs_hi_block(blocks_))) return;
    const Bytes hi_bytes = hi_block_table_bytes(blocks_);
    where.hi_block_table_offset = put(hi_bytes);
    fields_.hi_block_table_offset = relative(where.hi_block_table_offset);
    fields_.stored_sizes[2] = hi_bytes.size();
  }

  // Held by reference, so the caller's options must outlive the Builder.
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
  // Assigned only after a successful build: a throw leaves the caller's layout as it was, and a
  // reused layout keeps no old entries.
  if (layout) *layout = std::move(where);
  return image;
}

}  // namespace

Bytes write_archive(const std::vector<WriterFile>& files, const WriterOptions& options, WrittenLayout* layout) {
  // With no hole, the layout's file offsets are also indexes into the returned bytes.
  Image image = build_image(files, options, 0, layout);
  append(image.head, image.tail);
  return std::move(image.head);
}

Bytes write_plain_files_archive(const PlainFiles& files, const WriterOptions& options) {
  check_options(options, files.count);
  // Only name and data are required; locale and hash_slot have defaults when unset.
  if (!files.name || !files.data) throw std::invalid_argument("mpq_writer: plain files need a name and data for each");
  WrittenLayout where;
  Image image = Builder(options, 0).build(files, where);
  append(image.head, image.tail);
  return std::move(image.head);
}

void write_archive_with_hole(const std::string& path, const std::vector<WriterFile>& files,
                             const WriterOptions& options, uint64_t hole_bytes, WrittenLayout* layout) {
  // Built before the file is opened, so an impossible request throws without truncating an
  // existing file.
  const Image image = build_image(files, options, hole_bytes, layout);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.head.data()), static_cast<std::streamsize>(image.head.size()));
  out.seekp(static_cast<std::streamoff>(image.head.size() + image.hole));  // past the end: a hole
  out.write(reinterpret_cast<const char*>(image.tail.data()), static_cast<std::streamsize>(image.tail.size()));
  // Closing flushes buffered bytes, so the single test below also catches a failure in that last
  // write as well as in the earlier steps.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  std::filesystem::resize_file(path, image.end());  // a hole at the very end too
}

}  // namespace mpqtest
