// SPDX-License-Identifier: MIT
// The archive writer, a library of its own (the tests, the fuzz seeds, the
// benchmark and the demo make their archives with it): writes archives
// (formats 1, 2, 3 and 4) from a list of files, with chosen layouts:
// stored, compressed or imploded sectors, sector checksums, HET/BET tables,
// hi-block tables, and deliberately damaged variants. Not installed; the reader's correctness is never judged by round
// trips through this alone. Impossible requests throw (std::invalid_argument,
// std::length_error): they are mistakes in a test, not archive damage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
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

// Compression method bits for WriterFile::compression. Bits combine; the
// writer applies sparse first, then zlib, then PKWARE, then bzip2, the
// reverse of the order a reader undoes them. kMethodLzma is a value of its
// own (never combined): method byte 0x12, filter byte 0, the 13-byte classic
// .lzma header, then the LZMA data.
constexpr uint8_t kMethodZlib = 0x02;
constexpr uint8_t kMethodPkware = 0x08;
constexpr uint8_t kMethodBzip2 = 0x10;
constexpr uint8_t kMethodSparse = 0x20;
constexpr uint8_t kMethodLzma = 0x12;

// How the checksum sector of a file with sector checksums is stored.
enum class ChecksumSector {
  raw,    // 4 bytes a data sector, as they are
  zlib,   // method byte 0x02 + zlib stream, when that is shorter (else raw)
  empty,  // no bytes at all: the last two sector table entries are equal
};

// Test hook: what to do with one sector (or the single unit) regardless of
// whether compression paid off.
enum class SectorForm {
  raw,         // store the plain bytes even though the compressed form is shorter
  compressed,  // store the compressed form even though it is not shorter (damage)
};

struct WriterFile {
  std::string name;  // as stored, with backslashes
  Bytes data;
  uint16_t locale = 0;
  bool encrypted = false;
  bool key_adjusted = false;  // implies encrypted
  bool single_unit = false;
  uint32_t extra_flags = 0;   // OR'd into the block's flags (e.g. kFlagPatch)
  std::optional<uint32_t> hash_slot;  // force this hash table slot
  // Bytes of junk after the data, counted in the stored size. For a file
  // with a sector table this makes the stored size exceed what the table uses.
  uint32_t padding_after = 0;

  // --- Compression. A file is either compressed (compression != 0, flag
  // 0x200), imploded (flag 0x100), or stored. Not both.
  // Method mask of kMethod* bits, or kMethodLzma. Each sector (or the single
  // unit) is compressed with a method byte in front; a sector whose
  // compressed form, method byte included, is not shorter than the sector
  // is stored raw with no method byte.
  uint8_t compression = 0;
  // Imploded layout: each sector (or the single unit) one PKWARE DCL stream,
  // no method byte; raw when not shorter.
  bool imploded = false;
  bool pkware_coded_literals = false;   // PKWARE literal mode (header byte 0)
  unsigned pkware_dictionary_code = 6;  // 4, 5 or 6: 1, 2 or 4 KiB
  bool lzma_end_marker = true;  // false: no end marker, the true size in the .lzma header
  // Written instead of the method mask in every compressed sector's first
  // byte (the payload stays as `compression` made it): unknown or mismatched
  // methods for reader tests.
  std::optional<uint8_t> method_byte;
  std::map<uint32_t, SectorForm> sector_forms;  // by sector index; 0 for a single unit

  // --- Sector checksums (flag 0x04000000), for compressed or imploded files
  // with a sector table. One u32 per data sector: Adler-32 seeded with 0 over
  // the sector as stored before encryption (a computed 0 is written as
  // 0xFFFFFFFF). The checksum sector is never encrypted.
  bool sector_checksums = false;
  ChecksumSector checksum_sector = ChecksumSector::raw;
  std::map<uint32_t, uint32_t> checksum_values;  // sector -> value stored instead (0: none; else damage)
  std::optional<uint32_t> het_slot;  // force this HET slot (formats 3 and 4 with HET/BET)
};

// One junk HET slot: its byte (not 0) and the BET index it names (any
// value the index width holds, another file's or none).
struct HetJunkSlot {
  uint32_t slot = 0;
  uint8_t byte = 0x80;
  uint32_t index = 0;
};

struct WriterOptions {
  uint16_t sector_shift = 3;         // sector size = 512 << shift (up to 15 and beyond)
  uint32_t hash_table_entries = 16;  // any count; the writer probes linearly
  uint32_t prefix_bytes = 0;         // junk bytes before the archive header (or the user-data block)
  bool user_data_block = false;      // a user-data block at the prefix's end, header user_data_span further on
  uint32_t hash_count_junk = 0;      // OR'd into the stored hash count (top four bits)
  std::vector<uint32_t> deleted_slots;  // slots that hold deleted entries (0xFFFFFFFE)
  bool fill_empty_slots = false;     // every otherwise empty slot gets a junk entry: a full table

  // --- Later formats. format_version 0, 1, 2, 3 = formats 1 to 4 (header
  // size 0x20, 0x2C, 0x44, 0xD0).
  uint16_t format_version = 0;
  uint32_t user_data_span = 512;  // user-data block to archive header (replays: 1024); at least 16
  // Format 2+: write a hi-block table (one u16 per block, bits 32..47 of its
  // offset) even when every high part is 0. Written anyway when a data offset
  // needs it (and classic tables are present).
  bool hi_block_table = false;
  // Formats 3 and 4: HET and BET tables; without classic tables the hash and
  // block table offsets, counts and sizes are 0 (HET/BET only).
  bool het_bet_tables = false;
  bool classic_tables = true;
  uint32_t het_hash_bits = 64;      // N, 9 to 64
  uint32_t het_slot_count = 0;      // 0: files * 4 / 3, at least files + 1
  bool compress_het_bet = false;    // format 4: zlib payloads with a method byte, when shorter
  // Format 4: each payload packed with these methods (a kMethod* mask, or
  // kMethodLzma) when that is shorter; 0: as compress_het_bet says.
  uint8_t het_bet_methods = 0;
  // Occupied HET slots that stand for no file (a protection some archives
  // carry): placed before the files, which probe past them.
  std::vector<HetJunkSlot> het_junk_slots;
  // BET name parts each `bet_name_part_stride` bits apart (0: as wide as a
  // part, as the games write them; at most 64); wider leaves unused bits
  // between parts.
  uint32_t bet_name_part_stride = 0;
};

// What one file became, so tests can damage or check it precisely.
struct WrittenFile {
  uint64_t data_offset = 0;    // file offset
  uint32_t key = 0;            // the data key (meaningful when encrypted)
  bool encrypted = false;
  uint32_t stored_size = 0;    // as in the block entry
  uint32_t flags = 0;          // as in the block entry
  std::vector<uint32_t> sector_table;  // plain entries; empty for stored and single-unit files
  std::vector<bool> raw_sectors;       // per data sector (one for a single unit): stored without compression
  std::vector<uint32_t> checksums;     // as written in the checksum sector
};

// Where things landed, in file offsets (not archive-relative). Offsets of
// absent tables are 0.
struct WrittenLayout {
  uint64_t header_offset = 0;
  uint64_t hash_table_offset = 0;
  uint64_t block_table_offset = 0;
  std::vector<uint64_t> data_offsets;  // per file, in input order
  std::vector<uint32_t> block_indexes; // per file
  std::vector<uint32_t> hash_slots;    // per file
  std::vector<WrittenFile> files;      // per file, in input order
  uint64_t hi_block_table_offset = 0;
  uint64_t het_table_offset = 0;       // the 12-byte envelope's start
  uint64_t bet_table_offset = 0;
  uint64_t het_stored_size = 0;        // envelope included, as in the format 4 header
  uint64_t bet_stored_size = 0;
  bool het_compressed = false;
  bool bet_compressed = false;
  std::vector<uint32_t> het_slots;     // per file, in input order
  uint64_t archive_size = 0;           // header to the end of the last table
};

// The archive as one image: prefix, [user-data block], header, file data
// (each file: sector table, sectors, checksum sector, padding), HET, BET,
// hash table, block table, hi-block table.
Bytes write_archive(const std::vector<WriterFile>& files, const WriterOptions& options = {},
                    WrittenLayout* layout = nullptr);

// The same archive written to `path` as a sparse file with `hole_bytes` of
// zeros between the header and the first file's data, never written (seek,
// then write), so tests can have offsets beyond 32 bits (use format 2+)
// without the memory or the disk. Layout offsets include the hole.
void write_archive_with_hole(const std::string& path, const std::vector<WriterFile>& files,
                             const WriterOptions& options, uint64_t hole_bytes, WrittenLayout* layout = nullptr);

// Many files stored plain (unencrypted, no compression), made one at a time
// from their index, so that an archive with as many files as a big real one
// costs little more than its tables: no WriterFile, no layout. File i is what
// a WriterFile with name(i), data(i), locale(i) and hash_slot(i) would be.
struct PlainFiles {
  uint32_t count = 0;
  std::function<std::string(uint32_t)> name;
  std::function<Bytes(uint32_t)> data;
  std::function<uint16_t(uint32_t)> locale;                    // unset: 0
  std::function<std::optional<uint32_t>(uint32_t)> hash_slot;  // unset: probed from the name's home
};
Bytes write_plain_files_archive(const PlainFiles& files, const WriterOptions& options = {});

// A HET or BET payload (or any unit) as a compressed table stores it: the
// method byte (a kMethod* mask, or kMethodLzma), then the methods' streams,
// packed whether or not that is shorter.
Bytes pack_payload(std::span<const uint8_t> payload, uint8_t methods);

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

// Rewrites entry `entry` of file `file`'s sector table (encrypted again with
// key - 1 when the file is encrypted) and updates layout.files[file].
void set_sector_table_entry(Bytes& image, WrittenLayout& layout, size_t file, uint32_t entry, uint32_t value);

// File helpers for tests that go through the file system.
void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// Deterministic pseudo-random content.
Bytes pattern_bytes(size_t size, uint32_t seed);
// Text-like content with zero runs, so every method (sparse included) has
// something to do and every sector of it packs.
Bytes text_like_bytes(size_t size, uint32_t seed);

}  // namespace mpqtest
